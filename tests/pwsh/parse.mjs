// Parses PowerShell files with the tree-sitter PowerShell grammar and reports every
// syntax error (ERROR and MISSING nodes) with its line and column, then the names of
// the commands each file calls ("command: NAME") and defines ("function: NAME"), and
// each call with its named parameters as JSON ("call: {...}"): a parameter maps to the
// value after it (null for none).
//
// Usage: node parse.mjs NODE_MODULES_DIR FILE...
// Exit status: 0 when every file parses cleanly, 1 when any has an error, 2 on misuse.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import v8 from 'node:v8';

// The grammar is a large WebAssembly module; optimising it costs far more than the
// parse of a few files gains, so it runs on the baseline compiler only.
v8.setFlagsFromString('--liftoff-only');

const [modules, ...files] = process.argv.slice(2);
if (!modules || files.length === 0) {
  console.error('usage: node parse.mjs NODE_MODULES_DIR FILE...');
  process.exit(2);
}

const { Parser, Language } = await import(pathToFileURL(join(modules, 'web-tree-sitter', 'web-tree-sitter.js')).href);
await Parser.init({ wasmBinary: readFileSync(join(modules, 'web-tree-sitter', 'web-tree-sitter.wasm')) });
// The grammar is handed over as bytes, so nothing is looked up anywhere but on disk.
const language = await Language.load(readFileSync(join(modules, 'tree-sitter-powershell', 'tree-sitter-powershell.wasm')));
const parser = new Parser();
parser.setLanguage(language);

function* problems(node) {
  if (node.isError || node.isMissing) {
    yield node;
    return;
  }
  if (!node.hasError) return;
  for (const child of node.children) yield* problems(child);
}

// The value of a command argument: a list for an array of several elements (the
// grammar makes a lone element an array of one, which is the element), the text of a
// quoted string without its quotes (a verbatim one unescaped), else the argument's text.
function argumentValue(node) {
  if (node.type === 'array_literal_expression') {
    const values = node.namedChildren.map(argumentValue);
    return values.length === 1 ? values[0] : values;
  }
  if (node.type === 'unary_expression' && node.namedChildCount === 1) return argumentValue(node.namedChild(0));
  if (node.type === 'string_literal') {
    const text = node.text;
    if (text.startsWith("'")) return text.slice(1, -1).replaceAll("''", "'");
    if (text.startsWith('"')) return text.slice(1, -1);
  }
  return node.text;
}

let failed = false;
for (const file of files) {
  const tree = parser.parse(readFileSync(file, 'utf8'));
  let count = 0;
  for (const node of problems(tree.rootNode)) {
    const { row, column } = node.startPosition;
    const what = node.isMissing ? `missing ${node.type}` : 'syntax error';
    console.log(`${file}:${row + 1}:${column + 1}: ${what}: ${JSON.stringify(node.text.slice(0, 60))}`);
    count++;
  }
  if (count === 0 && tree.rootNode.hasError) {
    console.log(`${file}: syntax error (not located)`);
    count++;
  }
  if (count > 0) failed = true;
  // The names of the commands the file calls and of the functions it defines.
  const names = new Set();
  (function walk(node) {
    if (node.type === 'command_name') names.add(`command: ${node.text}`);
    if (node.type === 'function_name') names.add(`function: ${node.text}`);
    for (const child of node.namedChildren) walk(child);
  })(tree.rootNode);
  for (const name of [...names].sort()) console.log(name);
  (function calls(node) {
    if (node.type === 'command') {
      const name = node.childForFieldName('command_name');
      const elements = node.childForFieldName('command_elements');
      if (name && elements) {
        const parameters = {};
        const items = elements.namedChildren.filter((c) => c.type !== 'command_argument_sep');
        items.forEach((item, i) => {
          if (item.type !== 'command_parameter') return;
          const next = items[i + 1];
          parameters[item.text] = next && next.type !== 'command_parameter' ? argumentValue(next) : null;
        });
        console.log(`call: ${JSON.stringify({ command: name.text, parameters })}`);
      }
    }
    for (const child of node.namedChildren) calls(child);
  })(tree.rootNode);
  console.log(`${file}: ${count === 0 ? 'ok' : `${count} error(s)`} (${tree.rootNode.namedChildCount} top-level statements)`);
}
process.exit(failed ? 1 : 0);
