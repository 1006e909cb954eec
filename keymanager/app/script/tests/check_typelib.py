#!/usr/bin/env python3
"""Checks a TessmoorLib JSON file against member_lists.txt: every
interface's members in order, written in the lists' notation, and one class
per interface with its ProgIDs. Prints a summary; exits 1 on a difference."""
import json
import sys


def read_lists(path):
    lists, current = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        if "|" not in line:
            name, iid = line.split(" ", 1)
            current = lists.setdefault(name, {"iid": iid, "rows": []})
        else:
            current["rows"].append(line)
    return lists


def param_text(p):
    objects = (9, 13)  # VT_DISPATCH, VT_UNKNOWN
    if p["direction"] == "in":
        stars = "*" if p["vt"] in objects else ""
    else:
        stars = "**" if p["vt"] in objects else "*"
    text = p["type"] + stars + (" " + p["name"] if p["name"] else " (unnamed)")
    if p["direction"] == "retval":
        text += " (out, retval)"
    elif p["direction"] == "out":
        text += " (out)"
    if p.get("optional"):
        default = p["default"]
        if default == "":
            default = "empty"
        elif default is False or default is True:
            default = "true" if default else "false"
        text += " (in, optional, default %s)" % default
    return text


def row(m):
    kind = {"method": "func", "propget": "propget", "propput": "propput"}[m["kind"]]
    params = "; ".join(param_text(p) for p in m["params"]) or "none"
    return "%d | %s | %s | %s" % (m["dispid"], kind, m["name"], params)


def main():
    library = json.load(open(sys.argv[1], encoding="utf-8"))
    lists = read_lists(sys.argv[2])
    problems = []
    if library["libid"] != "{93CF4A2B-3FC8-4618-896A-A803CCA01CD4}" or library["lcid"] != 1033:
        problems.append("library identity")
    if library["helpString"] != "Tessmoor 1.0 Type Library":
        problems.append("help string")
    members = 0
    names = set()
    for itf in library["interfaces"]:
        expected = lists.get(itf["name"])
        names.add(itf["name"])
        if expected is None or expected["iid"] != itf["iid"] or not itf["dual"]:
            problems.append("interface " + itf["name"])
            continue
        rows = [row(m) for m in itf["members"]]
        members += len(rows)
        if rows != expected["rows"]:
            for got, want in zip(rows, expected["rows"]):
                if got != want:
                    problems.append("%s: %s != %s" % (itf["name"], got, want))
            if len(rows) != len(expected["rows"]):
                problems.append("%s: %d members" % (itf["name"], len(rows)))
    if names != set(lists):
        problems.append("interfaces %s" % sorted(set(lists) ^ names))
    for c in library["coclasses"]:
        n = c["name"]
        if (c["defaultInterface"] != "I" + n or c["description"] != n + " Class"
                or c["versionIndependentProgId"] != "Tessmoor." + n or c["progId"] != "Tessmoor." + n + ".1"):
            problems.append("class " + n)
    for p in problems:
        print(p)
    print("%s %s: %d interfaces, %d members, %d classes" % (library["name"], library["version"],
                                                           len(library["interfaces"]), members,
                                                           len(library["coclasses"])))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
