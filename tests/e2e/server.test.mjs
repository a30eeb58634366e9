// An MCP client of the official SDK drives the kivo-data executable over
// standard input and output, as an assistant's host does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { skip, withServer } from './support.mjs';

// Shared with the C++ tests: the tool list as the server writes it, and the
// instructions text.
const goldenFile = (name) => readFileSync(new URL(`../golden/${name}`, import.meta.url), 'utf8');
const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
const golden = JSON.parse(goldenFile('tools.json')).tools.sort(byName);
const instructions = goldenFile('instructions.txt').replace(/\n$/, '');

test('an MCP client lists and calls the tools, then closes', { skip }, async () => {
  const exit = await withServer(async ({ client }) => {
    const info = client.getServerVersion();
    assert.equal(info.name, 'kivo-data');
    assert.equal(info.title, 'Kivo data gateway');
    assert.equal(info.version, '0.1.0');
    assert.equal(client.getInstructions(), instructions);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual([...tools].sort(byName), golden);

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (error) => {
      assert.ok(error instanceof McpError);
      assert.equal(error.code, -32602);
      assert.match(error.message, /tool not found/);
      return true;
    });

    const sources = await client.callTool({ name: 'data_sources' });
    assert.equal(sources.content.length, 1);
    assert.equal(sources.content[0].type, 'text');
    assert.equal(typeof sources.content[0].text, 'string');
    assert.equal(typeof sources.isError, 'boolean');
  }, { samples: false });
  assert.deepEqual(exit, { code: 0, signal: null });
});
