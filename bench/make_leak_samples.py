#!/usr/bin/python3
"""Writes generated data for the import's check line (what is still readable):
customers.csv (id,name,email,note; each note names another customer in
full, every other one a customer of the row's own first name) for a given number of customers, and mail.mbox, a
mailbox whose bodies name people of other messages' headers. Fixed seeds.

usage: make_leak_samples.py FOLDER CUSTOMERS MESSAGES
"""
import os
import random
import sys

FIRST = ["Tamsin", "Ravi", "Anna", "Jonas", "Mira", "Lars", "Ida", "Tomas", "Sigrid", "Ane",
         "Quenna", "Paul", "Greta", "Oskar", "Helga", "Nils", "Frida", "Karl", "Maren", "Emil"]
SYLLABLES = ["an", "ber", "ka", "lin", "mo", "ra", "sen", "ti", "vo", "el", "da", "gu", "hal"]


def last_names(count):
    rng = random.Random(3)
    names = ["Iversen", "Rell", "Berg", "Halvorsk", "Brenn", "Lindqvist", "Solberg", "Nygaard"]
    seen = set(names)
    syllables = 3 if count < 1000 else 4
    while len(names) < count:
        word = "".join(rng.choice(SYLLABLES) for _ in range(syllables)).capitalize()
        if word not in seen:
            seen.add(word)
            names.append(word)
    return names


def people(count):
    lasts = last_names((count + len(FIRST) - 1) // len(FIRST))
    return [f + " " + l for l in lasts for f in FIRST][:count]


def address(name):
    return name.lower().replace(" ", ".") + "@example.com"


def customers_csv(count):
    names = people(count)
    lines = ["id,name,email,note"]
    for i, name in enumerate(names):
        # Every other note names a customer of the row's own first name, the others
        # one of another first and last name.
        other = names[(i + (len(FIRST) if i % 2 == 0 else len(FIRST) + 1)) % len(names)]
        lines.append(f"{i + 1},{name},{address(name)},Talked to {other} about the order.")
    return "\n".join(lines) + "\n"


def mailbox(messages):
    rng = random.Random(5)
    names = people(max(40, messages // 10))
    out = []
    for n in range(messages):
        sender, other = rng.choice(names), rng.choice(names)
        out.append(f"From {address(sender)} Tue Mar  5 14:07:09 2024\n"
                   f"From: {sender} <{address(sender)}>\n"
                   f"To: Support <support@example.net>\n"
                   f"Subject: Order {1000 + n}\n"
                   f"Date: Tue, 5 Mar 2024 14:07:09 +0100\n"
                   f"Message-ID: <{n}.leak@example.com>\n\n"
                   f"Hello,\nplease ask {other} to call me back about order {1000 + n}.\n"
                   f"Regards\n{sender}\n\n")
    return "".join(out)


def main():
    folder, count, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "customers.csv"), "w", encoding="utf-8") as f:
        f.write(customers_csv(count))
    with open(os.path.join(folder, "mail.mbox"), "w", encoding="utf-8") as f:
        f.write(mailbox(messages))


if __name__ == "__main__":
    main()
