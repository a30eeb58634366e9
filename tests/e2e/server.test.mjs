// An MCP client of the official SDK drives the kivo-data executable over
// standard input and output, as an assistant's host does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { skip, withServer } from './support.mjs';

const golden = JSON.parse(readFileSync(new URL('./tools.golden.json', import.meta.url)));

const instructions = [
  "Kivo data gateway: the user's own data (customer lists, invoices, records) for analysis.",
  'In a protected dataset ("protected": true in data_sources), identifier columns (names, e-mails, phones, account numbers and similar) are pseudonymized: you see stable tokens such as name_17 or email_3 instead of real values, so you never receive them.',
  "To find someone the user names, compare the column with the exact value they gave (e.g. first_name = 'Quenna' AND last_name = 'Halvorsk'); the gateway matches it to the token.",
  'Free-text columns (comments, notes, message bodies) are readable, but the names, contacts and numbers inside them are replaced by the same kind of tokens; read name_17 in a note as the same person as name_17 in a column.',
  'Imported documents (PDF, Word, text) are rows of the table documents (file, kind, pages, text); in a protected dataset their dates show only the year.',
  'Imported mail is in the tables mail (one row per message) and mail_recipients (to, cc, bcc), joined by mail.id = mail_recipients.message.',
  "If a name or value the user gave finds nothing (it may be misspelled or written differently), call data_similar with the column and the user's text: the gateway compares the real values on the user's computer and returns tokens with a similarity score.",
  'Pass a token instead of text to find other spellings of the same value, such as possible duplicates.',
  'Do not concatenate or transform identifier columns.',
  'Compute with SQL (SQLite) through data_query.',
  "When the user needs the result with real names or contacts, call data_export: the gateway writes a file with the real values on the user's computer and opens nothing to you; tell the user the file name.",
  'Never ask the user to paste real values from the data.',
  'A dataset with "protected": false was uploaded by the user without protection: its values are real and you may use them directly.',
].join(' ');

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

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
