// The real program imports the sample files into an empty home folder; an MCP
// client then finds the new dataset and queries it by a customer's real name,
// getting tokens back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { skip, withServer } from './support.mjs';

const samples = fileURLToPath(new URL('../fixtures/import/', import.meta.url));

test('imported files are served as a prepared dataset', { skip }, async () => {
  await withServer(async ({ call, home }) => {
    const before = await call('data_sources');
    assert.ok(!before.text.includes('shop'), before.text);

    const run = spawnSync(
      process.env.KIVO_DATA_EXE,
      ['import', 'Shop', `${samples}customers.csv`, `${samples}orders.sqlite`],
      { env: { KIVO_HOME: home }, encoding: 'utf8' },
    );
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    assert.match(run.stdout, /^dataset shop: \d+ identifier columns, \d+ values tokenized;/);
    assert.match(run.stdout, /\n {2}customers\.email {2}email \(\d+%\)\n/);

    const sources = await call('data_sources');
    assert.ok(sources.text.includes('shop'), sources.text);

    const rows = await call('data_query', {
      dataset: 'shop',
      sql: "SELECT first_name, last_name, email, city FROM customers WHERE last_name = 'Halvorsk' ORDER BY id",
    });
    assert.equal(rows.isError, false);
    const lines = rows.text.split('\n');
    assert.equal(lines[0], '2 rows:', rows.text);
    assert.equal(lines[1], 'first_name | last_name | email | city');
    // Both rows carry one token for the family name and the real cities.
    const cells = lines.slice(2).map((line) => line.split(' | '));
    assert.equal(cells.length, 2);
    assert.match(cells[0][1], /^[a-z_]+_\d+$/);
    assert.equal(cells[0][1], cells[1][1]);
    assert.deepEqual(cells.map((c) => c[3]), ['Oslo', 'Trondheim']);
    for (const value of ['Halvorsk', 'Mira', 'Quenna', '@example']) {
      assert.ok(!rows.text.includes(value), `${value} in ${rows.text}`);
    }

    // The orders refer to the customers by the same tokens.
    const orders = await call('data_query', {
      dataset: 'shop',
      sql: "SELECT COUNT(*) AS n FROM orders o JOIN customers c ON o.customer_email = c.email WHERE c.last_name = 'Halvorsk'",
    });
    assert.equal(orders.text, '1 rows:\nn\n3');
  }, { samples: false });
});
