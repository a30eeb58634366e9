// Shared by the end-to-end tests: a kivo-data server on a KIVO_HOME of its
// own, driven by the official MCP client over standard input and output.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const exe = process.env.KIVO_DATA_EXE;
const sampleHome = fileURLToPath(new URL('../fixtures/home', import.meta.url));

// The `skip` option of every test: there is nothing to drive without the executable.
export const skip = !exe && 'KIVO_DATA_EXE is not set';

// The text of a tool answer, which holds exactly one text item.
export function textOf(answer) {
  assert.equal(answer.content.length, 1);
  assert.equal(answer.content[0].type, 'text');
  return answer.content[0].text;
}

// Starts a server on a fresh temporary home folder (a copy of the sample home
// folder unless `samples` is false) and hands `run` { client, call, home }:
// `call(name, args)` calls one tool and answers { text, isError }. After
// `run` the client closes, the server must have written nothing to standard
// error, and the folder is removed. Answers how the server process ended,
// { code, signal }.
export async function withServer(run, { samples = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kivo-e2e-'));
  if (samples) cpSync(sampleHome, home, { recursive: true });
  // The SDK hands the child only a few variables of its own environment.
  const transport = new StdioClientTransport({ command: exe, env: { KIVO_HOME: home }, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'kivo-e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
    // The transport forgets its child once it exits; keep it to read the exit code.
    const child = transport._process;
    const exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        resolve({ code: child.exitCode, signal: child.signalCode });
      } else {
        child.once('exit', (code, signal) => resolve({ code, signal }));
      }
    });
    const call = async (name, args = {}) => {
      const answer = await client.callTool({ name, arguments: args });
      return { text: textOf(answer), isError: answer.isError };
    };
    await run({ client, call, home });
    await client.close();
    const exit = await exited;
    assert.equal(stderr, '');
    return exit;
  } finally {
    await client.close().catch(() => {});
    rmSync(home, { recursive: true, force: true });
  }
}
