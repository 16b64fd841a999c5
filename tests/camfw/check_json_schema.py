#!/usr/bin/python3
"""check_json_schema SCHEMA DOCUMENT...: checks that SCHEMA is a sound JSON Schema (draft 2020-12) and
that each DOCUMENT (a file holding one camfw --json document, which must be UTF-8) is valid under it.
Names each document that is not, with each error at its place in the document, the errors of the
definition for its command ("verify", "seal", ...) rather than the schema's summary. Exit status 0
when all are valid, 1 otherwise."""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("check_json_schema: python3-jsonschema is missing (tools/setup-machine installs it)")

schema_path, documents = sys.argv[1], sys.argv[2:]
with open(schema_path, encoding="utf-8") as file:
    schema = json.load(file)
jsonschema.Draft202012Validator.check_schema(schema)
whole = jsonschema.Draft202012Validator(schema)

failures = 0
for path in documents:
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        print(f"{path}: not a JSON document in UTF-8: {error}")
        failures += 1
        continue
    if whole.is_valid(document):
        continue
    failures += 1
    command = document.get("command") if isinstance(document, dict) else None
    definition = {"$ref": f"#/$defs/{command}", "$defs": schema["$defs"]}
    errors = list(jsonschema.Draft202012Validator(definition).iter_errors(document)) if command in schema["$defs"] else []
    if not errors:
        print(f"{path}: matches no definition of {schema_path} (command {command!r})")
    for error in sorted(errors, key=lambda e: list(map(str, e.absolute_path))):
        place = "/".join(map(str, error.absolute_path)) or "(the document)"
        print(f"{path}: {place}: {error.message}")

print(f"check_json_schema: {len(documents) - failures} of {len(documents)} documents valid under {schema_path}")
sys.exit(1 if failures else 0)
