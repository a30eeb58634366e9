#!/usr/bin/python3
"""Writes the sample datasets and files used by the end-to-end tests and the demo.

Usage: scripts/make_fixtures.py build/kivo-data (the path of a built kivo-data).

First the files that `kivo-data import` reads, in tests/fixtures/import:
customers.csv (a customer list with a free-text notes column) and orders.sqlite
(orders referring to it by e-mail address). Then the sample home folder
tests/fixtures/home, whose datasets are in data/<id>/:
- customers: protected and prepared, made by the given program's
  `kivo-data import Customers customers.csv orders.sqlite`, so it holds what an
  import writes (meta.json, original.sqlite, replica.sqlite, vault.sqlite);
  only its creation time is set to a fixed one;
- open-sales: not protected (meta.json and replica.sqlite, no vault), written
  here, since an import always protects;
- draft: not prepared yet (meta.json only), written here.
The files are committed; run this again when the samples or the import change.
"""
import csv
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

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


def write_meta(folder, meta):
    with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(meta, indent=2, ensure_ascii=False))


def meta_record(id_, name, created, tables, identifiers, ready, protected):
    """meta.json of a dataset without a vault: not protected, or not prepared yet."""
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
        "audit": None,
        "protected": protected,
        "document_columns": [],
    }


TABLES = [
    {"name": "customers", "rows": len(CUSTOMERS),
     "columns": ["id", "first_name", "last_name", "email", "city", "note"]},
    {"name": "orders", "rows": len(ORDERS), "columns": ["id", "customer_email", "amount", "status"]},
]

IDENTIFIERS = [("customers", "first_name"), ("customers", "last_name"),
               ("customers", "email"), ("orders", "customer_email")]


def write_plain_replica(folder):
    """replica.sqlite holding the sample rows as they are, for a dataset that is not protected."""
    db = sqlite3.connect(os.path.join(folder, "replica.sqlite"))
    db.execute("CREATE TABLE customers (id INTEGER, first_name TEXT, last_name TEXT, email TEXT, city TEXT, note TEXT)")
    db.execute("CREATE TABLE orders (id INTEGER, customer_email TEXT, amount REAL, status TEXT)")
    db.executemany("INSERT INTO customers VALUES (?,?,?,?,?,?)", CUSTOMERS)
    db.executemany("INSERT INTO orders VALUES (?,?,?,?)", ORDERS)
    db.commit()
    db.close()


def import_samples(exe, home, name, created):
    """Imports the sample files with `kivo-data import NAME customers.csv orders.sqlite`
    into `home`, then fixes the dataset's creation time so that the output is
    the same on every run. Answers the dataset's folder."""
    run = subprocess.run(
        [os.path.abspath(exe), "import", name, "customers.csv", "orders.sqlite"],
        # Relative file names: `sources` in meta.json then names no folder of this computer.
        cwd=IMPORT, env={"KIVO_HOME": home}, capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"make_fixtures: the import failed ({run.returncode}): {run.stderr}")
    # The samples show what the rules find: a model beside the program would
    # make them depend on the model.
    if "(text model)" in run.stdout:
        sys.exit(f"make_fixtures: {exe} found a text model (a pii-basic folder beside it); use a build without one")
    folder = os.path.join(home, "data", run.stdout.split(":")[0].removeprefix("dataset "))
    path = os.path.join(folder, "meta.json")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # The rest of meta.json stays byte for byte as the program wrote it.
    text, count = re.subn(r'"created": "[^"]*"', f'"created": "{created}"', text)
    if count != 1:
        sys.exit(f"make_fixtures: {path} holds {count} creation times")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return folder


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
    if len(sys.argv) != 2:
        sys.exit("usage: scripts/make_fixtures.py PATH-OF-KIVO-DATA (e.g. build/kivo-data)")
    write_import_samples()
    shutil.rmtree(ROOT, ignore_errors=True)
    data = os.path.join(ROOT, "data")

    import_samples(sys.argv[1], ROOT, "Customers", "2026-11-02 10:15")

    folder = os.path.join(data, "open-sales")
    os.makedirs(folder)
    write_plain_replica(folder)
    write_meta(folder, meta_record("open-sales", "Open sales", "2026-10-20 08:00", TABLES, IDENTIFIERS, True, False))

    folder = os.path.join(data, "draft")
    os.makedirs(folder)
    write_meta(folder, meta_record("draft", "Draft", "2026-11-05 12:00", [], [], False, True))


if __name__ == "__main__":
    main()
