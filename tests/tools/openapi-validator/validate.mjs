#!/usr/bin/env node
// Checks one OpenAPI document (JSON or YAML file): the official JSON schema of
// its OpenAPI version and the targets of its $refs, then the rules a schema
// cannot express: every "{name}" of a path is a declared path parameter (and
// every declared path parameter is in the path, marked required), and no
// operationId is used twice. Prints "OK: <file>" and exits 0 when it passes;
// prints the faults and exits 1 otherwise.

import { argv, exit } from "node:process";
import { Validator } from "@seriousme/openapi-schema-validator";

const file = argv[2];
if (!file || argv.length > 3) {
  console.error(`usage: ${argv[1]} <openapi.json>`);
  exit(2);
}

const validator = new Validator();
const result = await validator.validate(file);
if (!result.valid) {
  console.error(`${file}: does not match the OpenAPI schema`);
  console.error(typeof result.errors === "string" ? result.errors : JSON.stringify(result.errors, null, 2));
  exit(1);
}

const doc = validator.resolveRefs();
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const faults = [];
const operationIds = new Map();

for (const [path, item] of Object.entries(doc.paths ?? {})) {
  const templated = new Set([...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]));
  const pathLevel = (item.parameters ?? []).filter((p) => p.in === "path");
  for (const method of methods) {
    const op = item[method];
    if (!op) continue;
    const where = `${method.toUpperCase()} ${path}`;
    const declared = new Map();
    for (const p of [...pathLevel, ...(op.parameters ?? []).filter((p) => p.in === "path")]) {
      declared.set(p.name, p);
    }
    for (const name of templated) {
      if (!declared.has(name)) faults.push(`${where}: path parameter "${name}" is not declared`);
    }
    for (const [name, p] of declared) {
      if (!templated.has(name)) faults.push(`${where}: path parameter "${name}" is not in the path`);
      else if (p.required !== true) faults.push(`${where}: path parameter "${name}" must be required`);
    }
    if (op.operationId !== undefined) {
      const first = operationIds.get(op.operationId);
      if (first) faults.push(`${where}: operationId "${op.operationId}" is also used by ${first}`);
      else operationIds.set(op.operationId, where);
    }
  }
}

if (faults.length > 0) {
  console.error(`${file}: ${faults.length} fault(s)`);
  for (const f of faults) console.error(`  ${f}`);
  exit(1);
}
console.log(`OK: ${file}`);
