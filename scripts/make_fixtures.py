#!/usr/bin/python3
"""Writes the sample datasets and files used by the end-to-end tests and the demo.

Output: tests/fixtures/home/data/<id>/{meta.json,replica.sqlite,vault.sqlite},
and the files that `kivo-data import` reads in tests/fixtures/import:
customers.csv (a customer list with a free-text notes column) and orders.sqlite
(orders referring to it by e-mail address).
The files are committed; run this again only when the samples change.
"""
import csv
import json
import os
import shutil
import sqlite3

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
ROOT = os.path.join(FIXTURES, "home")
IMPORT = os.path.join(FIXTURES, "import")

CUSTOMERS = [
    # id, first_name, last_name, email, city, note
    (1, "Mira", "Halvorsk", "mira.halvorsk@example.org", "Oslo", "Prefers e-mail; called Tomas Brenn about invoice 2024-117."),
    (2, "Tomas", "Brenn", "tomas.brenn@example.com", "Bergen", None),
    (3, "MIRA ", "Lindqvist", "m.lindqvist@example.net", "Oslo", "VIP since 2019."),
    (4, "Quenna", "Halvorsk", "quenna@example.org", "Trondheim", "Sister of Mira Halvorsk."),
    (5, "Jonas", "Berg", "jonas.berg@example.com", "Oslo", None),
    (6, "Jonah", "Bergh", "jonah.bergh@example.com", "Stavanger", "Possible duplicate of Jonas Berg."),
    (7, "Ane", "Solberg", None, "Bergen", None),
    (8, "Sigrid", "Nygaard", "sigrid@example.no", "Oslo", None),
]

# The notes column of customers.csv: each note names its own customer and
# another customer's e-mail address, so that preparation has something to
# rewrite in free text.
IMPORT_NOTES = {
    1: "Mira Halvorsk wants tomas.brenn@example.com in copy of every invoice.",
    2: "Tomas Brenn asked us to send his reminders to sigrid@example.no instead.",
    4: "Quenna Halvorsk pays for her sister, mira.halvorsk@example.org.",
    8: "Sigrid Nygaard called about order 104 of quenna@example.org.",
}

ORDERS = [
    # id, customer_email, amount, status
    (101, "mira.halvorsk@example.org", 120.5, "paid"),
    (102, "mira.halvorsk@example.org", 80.0, "overdue"),
    (103, "tomas.brenn@example.com", 42.0, "paid"),
    (104, "quenna@example.org", 310.25, "overdue"),
    (105, "jonas.berg@example.com", 15.0, "paid"),
    (106, "jonah.bergh@example.com", 99.9, "overdue"),
]


class Tokens:
    """One token per distinct real value, numbered per prefix from 1."""

    def __init__(self):
        self.by_value = {}
        self.counters = {}

    def token(self, prefix, value):
        if value not in self.by_value:
            n = self.counters.get(prefix, 0) + 1
            self.counters[prefix] = n
            self.by_value[value] = f"{prefix}_{n}"
        return self.by_value[value]


def write_meta(folder, meta):
    with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(meta, indent=2, ensure_ascii=False))


def meta_record(id_, name, created, tables, identifiers, ready, protected):
    return {
        "id": id_,
        "name": name,
        "created": created,
        "sources": [f"/home/user/{id_}.csv"],
        "tables": tables,
        "identifiers": [{"table": t, "column": c} for t, c in identifiers],
        "ready": ready,
        "text_columns": [],
        "known_identifiers": [],
        "links": [],
        "audit": {"hidden": 30, "rows": 14, "left_full": 0, "left_words": 0} if protected else None,
        "protected": protected,
        "document_columns": [],
    }


def build(folder, tokenize):
    """Writes replica.sqlite (and vault.sqlite when tokenize) for the two tables."""
    tokens = Tokens()
    kinds = {"first_name": "name", "last_name": "name", "email": "email", "customer_email": "email"}
    identifiers = [("customers", "first_name"), ("customers", "last_name"),
                   ("customers", "email"), ("orders", "customer_email")]
    # Token order follows the identifier columns, as a build assigns them.
    for table, column in identifiers:
        rows = CUSTOMERS if table == "customers" else ORDERS
        index = {"first_name": 1, "last_name": 2, "email": 3, "customer_email": 1}[column]
        for row in rows:
            if row[index] is not None:
                tokens.token(kinds[column], row[index])

    def hide(value, column):
        return value if not tokenize or value is None else tokens.by_value[value]

    def hide_text(text):
        # Free text keeps its words; the identifiers inside it become tokens.
        if text is None or not tokenize:
            return text
        for value, token in sorted(tokens.by_value.items(), key=lambda p: -len(p[0])):
            text = text.replace(value, token)
        return text

    db = sqlite3.connect(os.path.join(folder, "replica.sqlite"))
    db.execute("CREATE TABLE customers (id INTEGER, first_name TEXT, last_name TEXT, email TEXT, city TEXT, note TEXT)")
    db.execute("CREATE TABLE orders (id INTEGER, customer_email TEXT, amount REAL, status TEXT)")
    for (id_, first, last, email, city, note) in CUSTOMERS:
        db.execute("INSERT INTO customers VALUES (?,?,?,?,?,?)",
                   (id_, hide(first, "first_name"), hide(last, "last_name"), hide(email, "email"), city,
                    hide_text(note)))
    for (id_, email, amount, status) in ORDERS:
        db.execute("INSERT INTO orders VALUES (?,?,?,?)", (id_, hide(email, "customer_email"), amount, status))
    db.commit()
    db.close()

    if tokenize:
        vault = sqlite3.connect(os.path.join(folder, "vault.sqlite"))
        vault.execute("CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL)")
        vault.execute("CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, token TEXT NOT NULL)")
        vault.execute("CREATE INDEX colvals_col ON colvals(col)")
        for value, token in tokens.by_value.items():
            vault.execute("INSERT INTO tokens VALUES (?, ?)", (token, value))
        for table, column in identifiers:
            rows = CUSTOMERS if table == "customers" else ORDERS
            index = {"first_name": 1, "last_name": 2, "email": 3, "customer_email": 1}[column]
            seen = []
            for row in rows:
                value = row[index]
                if value is not None and value not in seen:
                    seen.append(value)
                    vault.execute("INSERT INTO colvals VALUES (?, ?, ?)", (column.lower(), value, tokens.by_value[value]))
        vault.commit()
        vault.close()
    return identifiers


TABLES = [
    {"name": "customers", "rows": len(CUSTOMERS),
     "columns": ["id", "first_name", "last_name", "email", "city", "note"]},
    {"name": "orders", "rows": len(ORDERS), "columns": ["id", "customer_email", "amount", "status"]},
]


def write_import_samples():
    shutil.rmtree(IMPORT, ignore_errors=True)
    os.makedirs(IMPORT)
    with open(os.path.join(IMPORT, "customers.csv"), "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\r\n")
        writer.writerow(["id", "first_name", "last_name", "email", "city", "notes"])
        for id_, first, last, email, city, _note in CUSTOMERS:
            writer.writerow([id_, first, last, email or "", city, IMPORT_NOTES.get(id_, "")])
    db = sqlite3.connect(os.path.join(IMPORT, "orders.sqlite"))
    db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_email TEXT, amount REAL, status TEXT)")
    db.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", ORDERS)
    db.commit()
    db.close()


def main():
    write_import_samples()
    shutil.rmtree(ROOT, ignore_errors=True)
    data = os.path.join(ROOT, "data")

    folder = os.path.join(data, "customers")
    os.makedirs(folder)
    identifiers = build(folder, tokenize=True)
    write_meta(folder, meta_record("customers", "Customers", "2026-11-02 10:15", TABLES, identifiers, True, True))

    folder = os.path.join(data, "open-sales")
    os.makedirs(folder)
    identifiers = build(folder, tokenize=False)
    write_meta(folder, meta_record("open-sales", "Open sales", "2026-10-20 08:00", TABLES, identifiers, True, False))

    folder = os.path.join(data, "draft")
    os.makedirs(folder)
    write_meta(folder, meta_record("draft", "Draft", "2026-11-05 12:00", [], [], False, True))


if __name__ == "__main__":
    main()
