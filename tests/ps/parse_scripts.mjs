// Parses each PowerShell script named on the command line and reports every
// syntax error or missing token (an unbalanced brace, an unterminated string).
// PowerShell cannot run on the build machines: this is the one mechanical check
// the carried scripts get. The grammar has a few false positives (for example
// param(...) on the line of "function F {"), so the scripts keep a plain
// multi-line style and a hit is a question to look at, not a verdict.
import { readFileSync } from 'node:fs';
import Parser from 'tree-sitter';
import PowerShell from 'tree-sitter-powershell/bindings/node/index.js';

const parser = new Parser();
parser.setLanguage(PowerShell);

function problemsIn(node, found = []) {
  if (node.type === 'ERROR' || node.isMissing) {
    const where = `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
    found.push(node.isMissing ? `${where} missing ${node.type}` : `${where} cannot parse ${JSON.stringify(node.text.slice(0, 60))}`);
  }
  for (const child of node.children) problemsIn(child, found);
  return found;
}

let failed = 0;
for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, 'utf8').replace(/^\uFEFF/, '');
  const problems = problemsIn(parser.parse(text).rootNode);
  if (problems.length === 0) {
    console.log(`ok ${file}`);
    continue;
  }
  failed++;
  console.log(`FAILED ${file}`);
  for (const p of problems) console.log(`  ${p}`);
}
if (process.argv.length <= 2) {
  console.log('usage: node parse_scripts.mjs SCRIPT.ps1...');
  failed = 1;
}
process.exit(failed ? 1 : 0);
