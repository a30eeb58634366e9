// An MCP client reads the sample "customers" dataset through data_query and
// data_schema: the user's real value finds the rows, only tokens come back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { skip, textOf, withServer } from './support.mjs';

// Real values of the sample customers that the answers must never hold.
const realValues = ['Mira', 'MIRA', 'Halvorsk', 'Lindqvist', 'Tomas', 'Brenn', '@example'];

function assertNoRealValue(text) {
  for (const value of realValues) assert.ok(!text.includes(value), `${value} in ${text}`);
}

test('data_query and data_schema answer with tokens only', { skip }, async () => {
  await withServer(async ({ client }) => {
    const rows = await client.callTool({
      name: 'data_query',
      arguments: {
        dataset: 'customers',
        sql: "SELECT first_name, last_name, email FROM customers WHERE first_name = 'Mira'",
      },
    });
    assert.equal(rows.isError, false);
    // "Mira" and "MIRA" are two spellings of one name with two tokens.
    assert.equal(
      textOf(rows),
      '2 rows:\nfirst_name | last_name | email\n' +
        'first_name_5 | last_name_4 | email_4\nfirst_name_4 | last_name_5 | email_3',
    );
    assertNoRealValue(textOf(rows));

    const failed = await client.callTool({
      name: 'data_query',
      arguments: { dataset: 'customers', sql: "SELECT id FROM customers WHERE last_name = 'Halvorsk' AND AND" },
    });
    assert.equal(failed.isError, true);
    assert.match(textOf(failed), /^Error: .*last_name IN \('last_name_4'\)/);
    assertNoRealValue(textOf(failed));

    const schema = await client.callTool({ name: 'data_schema', arguments: { dataset: 'customers' } });
    assert.equal(schema.isError, false);
    assert.equal(
      textOf(schema),
      [
        'CREATE TABLE "customers" ("id" INTEGER, "first_name" TEXT, "last_name" TEXT, "email" TEXT, "city" TEXT, "notes" TEXT);',
        '-- sample rows of customers:',
        'id | first_name | last_name | email | city | notes',
        '1 | first_name_5 | last_name_4 | email_4 | Oslo | first_name_5 last_name_4 wants email_7 in copy of every invoice.',
        '2 | first_name_8 | last_name_3 | email_7 | Bergen | ' +
          'first_name_8 last_name_3 asked us to send his reminders to email_6 instead.',
        '',
        'CREATE TABLE orders(\n  id INT,\n  customer_email TEXT,\n  amount REAL,\n  status TEXT\n);',
        '-- sample rows of orders:',
        'id | customer_email | amount | status',
        '101 | email_4 | 120.5 | paid',
        '102 | email_4 | 80 | overdue',
        '',
        'Pseudonymized columns (tokens instead of real values): customers.first_name, customers.last_name, customers.email, orders.customer_email',
      ].join('\n'),
    );
    assertNoRealValue(textOf(schema));

    // A dataset that is not prepared is a JSON-RPC error, not a tool answer.
    await assert.rejects(client.callTool({ name: 'data_schema', arguments: { dataset: 'draft' } }), (error) => {
      assert.ok(error instanceof McpError);
      assert.equal(error.code, -32603);
      assert.match(
        error.message,
        /dataset 'draft' is not prepared yet: the user must open Kivo, Data, and press Prepare/,
      );
      return true;
    });
  });
});
