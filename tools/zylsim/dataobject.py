#!/usr/bin/env python3
"""dataobject: turns data objects' SOAP elements into the simulator's JSON form of values.

Input (a file, or standard input with "-"): a JSON object that maps case names to the XML text
of one element each. Output (standard output, or --out FILE): a JSON object that maps each case
name to the element's JSON form, or to {"_error": "..."} when the text is not one element.
Exit status 0, or 2 when the input is not such an object. README.md beside this file describes
the form."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zsim.dataobject import ConvertError, convert_table  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(prog="dataobject", description=__doc__.strip().splitlines()[0])
    p.add_argument("input", help="JSON file of {case name: XML text}, or - for standard input")
    p.add_argument("--out", help="output file (default: standard output)")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        if args.input == "-":
            cases = json.loads(sys.stdin.buffer.read().decode("utf-8"))
        else:
            with open(args.input, "rb") as f:
                cases = json.loads(f.read().decode("utf-8"))
        result = convert_table(cases)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, ConvertError) as e:
        print("dataobject: %s" % e, file=sys.stderr)
        return 2
    text = json.dumps(result, indent=1, sort_keys=False) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
