// Runs the DuckDB questions against a Waypost JSON-lines query log and prints each
// question's table as JSON ({"name": [rows...]}) on standard output.
//
//   node run_duckdb.mjs LOG_GLOB [QUESTIONS_SQL]
//
// LOG_GLOB: the log file(s), e.g. /var/log/waypost/queries*.log. The view comes from
// duckdb/json_view.sql with its path replaced; the questions from duckdb/questions.sql.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DuckDBInstance } from '@duckdb/node-api';

const here = dirname(fileURLToPath(import.meta.url));
const [logGlob, questionsPath = join(here, 'duckdb', 'questions.sql')] = process.argv.slice(2);
if (!logGlob) {
  console.error('usage: node run_duckdb.mjs LOG_GLOB [QUESTIONS_SQL]');
  process.exit(2);
}

const quoted = "'" + logGlob.replaceAll("'", "''") + "'";
const view = readFileSync(join(here, 'duckdb', 'json_view.sql'), 'utf8')
  .replaceAll("'/var/log/waypost/queries*.log'", quoted);

// "-- name: X" starts each question; the SQL up to the next one is its statement.
const questions = [];
for (const part of readFileSync(questionsPath, 'utf8').split(/^-- name: /m).slice(1)) {
  const nl = part.indexOf('\n');
  questions.push({ name: part.slice(0, nl).trim(), sql: part.slice(nl + 1) });
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run(view);
const out = {};
for (const q of questions) {
  const reader = await connection.runAndReadAll(q.sql);
  out[q.name] = reader.getRowObjectsJson();
}
console.log(JSON.stringify(out));
