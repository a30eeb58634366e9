// The five tools on the committed sample datasets, called by the official MCP
// client over standard input and output: "customers" (protected, ready),
// "open-sales" (not protected, ready) and "draft" (not ready).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { skip, withServer } from './support.mjs';

const refused =
  'Refused: give at least 3 letters or digits in a row from what the user wrote, or a token; ' +
  'text lookups per session are limited.';

const similar = (call, dataset, column, text) => call('data_similar', { dataset, column, text });

test('the five tools answer on the sample datasets', { skip }, async () => {
  await withServer(async ({ call, home }) => {
    // Ready datasets only, newest first, keys sorted, two-space indent.
    const sources = await call('data_sources');
    assert.equal(sources.isError, false);
    assert.ok(sources.text.startsWith('[\n  {\n    "dataset": "customers",\n    "name": "Customers",\n'));
    assert.ok(!sources.text.endsWith('\n'));
    const listed = JSON.parse(sources.text);
    assert.deepEqual(listed.map((d) => [d.dataset, d.protected]), [['customers', true], ['open-sales', false]]);
    assert.deepEqual(listed[0].pseudonymized,
      ['customers.first_name', 'customers.last_name', 'customers.email', 'orders.customer_email']);
    assert.deepEqual(listed[0].tables[1], { columns: ['id', 'customer_email', 'amount', 'status'], rows: 6, table: 'orders' });

    const schema = await call('data_schema', { dataset: 'customers' });
    assert.equal(schema.isError, false);
    assert.match(schema.text, /^CREATE TABLE "customers" /);
    assert.ok(schema.text.endsWith('Pseudonymized columns (tokens instead of real values): ' +
      'customers.first_name, customers.last_name, customers.email, orders.customer_email'));
    assert.ok(!schema.text.includes('Halvorsk'));

    // The real first name becomes its tokens (both spellings) before the query runs.
    assert.deepEqual(await call('data_query', {
      dataset: 'customers', sql: "SELECT first_name, last_name, city FROM customers WHERE first_name = 'Mira'",
    }), {
      text: '2 rows:\nfirst_name | last_name | city\nfirst_name_5 | last_name_4 | Oslo\nfirst_name_4 | last_name_5 | Oslo',
      isError: false,
    });

    // A misspelt name, then a token: tokens with scores, never a value.
    assert.deepEqual(await similar(call, 'customers', 'last_name', 'Halvorsen'),
      { text: 'last_name_4 (similarity 0.82, 2 rows)', isError: false });
    assert.deepEqual(await similar(call, 'customers', 'customers.first_name', 'first_name_3'),
      { text: 'first_name_2 (similarity 0.80, 1 row)\nfirst_name_8 (similarity 0.60, 1 row)', isError: false });
    assert.deepEqual(await similar(call, 'customers', 'city', 'Oslo'), {
      text: 'city is not a pseudonymized column of this dataset; compare other columns in data_query directly.',
      isError: true,
    });
    assert.deepEqual(await similar(call, 'customers', 'last_name', 'last_name_99'),
      { text: 'Unknown token last_name_99.', isError: true });
    // Without protection the values stand as they are.
    assert.deepEqual(await similar(call, 'open-sales', 'first_name', 'Jonas'),
      { text: 'Jonah (similarity 0.80, 1 row)\nTomas (similarity 0.60, 1 row)', isError: false });

    const exported = await call('data_export', {
      dataset: 'customers',
      sql: "SELECT first_name, last_name, email FROM customers WHERE last_name = 'Halvorsk' ORDER BY id",
      title: 'Halvorsk family',
    });
    const folder = join(home, 'data', 'exports', 'customers');
    const files = readdirSync(folder);
    assert.equal(files.length, 1);
    assert.match(files[0], /^\d{4}-\d\d-\d\d_\d{6}-Halvorsk-family\.csv$/);
    assert.deepEqual(exported, {
      text: `Saved 2 rows (first_name, last_name, email) with real values to ${files[0]} in Kivo's exports folder. ` +
        'The user can open it from Kivo, Data, Exports.',
      isError: false,
    });
    assert.equal(readFileSync(join(folder, files[0]), 'utf8'),
      '\ufefffirst_name,last_name,email\nMira,Halvorsk,mira.halvorsk@example.org\nQuenna,Halvorsk,quenna@example.org\n');

    assert.deepEqual(await call('data_export', { dataset: 'customers', sql: 'DELETE FROM orders', title: 'x' }),
      { text: 'Error: only reading queries are allowed', isError: true });
  });
});

test('the twenty-first text lookup of a process is refused', { skip }, async () => {
  await withServer(async ({ call }) => {
    for (let i = 1; i <= 20; i += 1) {
      const answer = await similar(call, 'customers', 'last_name', `somebody ${i}`);
      assert.deepEqual(answer, {
        text: 'No value of last_name is similar enough (score \u2265 0.6).',
        isError: false,
      });
    }
    assert.deepEqual(await similar(call, 'customers', 'last_name', 'Halvorsk'), { text: refused, isError: true });
    // A token takes no lookup.
    assert.deepEqual(await similar(call, 'customers', 'last_name', 'last_name_1'),
      { text: 'last_name_2 (similarity 0.89, 1 row)\nlast_name_7 (similarity 0.73, 1 row)', isError: false });
  });
});
