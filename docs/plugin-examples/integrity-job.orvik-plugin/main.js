// A job: counts the rows of every table, reporting its progress.
//
// A run may make at most eight database calls, so the tables are not counted one call each. A
// query answers with at most 200 rows of at most 64 columns, in a statement of at most 32 KiB of
// UTF-8. So one call lists up to 200 table names in name order, and each further call counts a
// batch of at most 64 of them in one query, one scalar subquery for each table. When the names
// listed run short of a batch and more tables remain, the next call lists the names after the
// last one. Two lists and six batches count 384 tables; on a database with more, the result says
// how many it counted. A job result lists at most 16 metadata pairs, each key 1 to 80 bytes: the
// counts of the first 16 tables by name whose names fit.
//
// Some tables cannot be counted: one whose name is not valid UTF-8, which no statement can name,
// and a virtual table (full-text, R*Tree), whose rows Orvik does not let plugins read; the list
// tells which are virtual, so the job counts every other table and names these in its result. The
// ordinary tables that hold a virtual table's data (its shadow tables) are counted like any other.
const calls = 8;
const batchTables = 64;
const statementBytes = 32768;
const listed = 16;
const keyBytes = 80;

// Each row: a table's name, how many tables the database holds, and whether it is virtual (SQLite
// writes the text of every virtual table as "CREATE VIRTUAL TABLE " and the rest of the statement).
const listSQL = "SELECT name, (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*'), " +
    "sql LIKE 'CREATE VIRTUAL TABLE %' FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*'";
// A name that is not valid UTF-8 arrives as its bytes: the next list names the tables after it as
// a blob of those bytes, which CAST makes a text again.
const afterSQL = ' AND name > CAST(? AS TEXT) ORDER BY name';

function quoted(name) {
    return '"' + name.replaceAll('"', '""') + '"';
}

// The bytes of `text` in UTF-8, as the host measures a statement and a metadata key.
function utf8Bytes(text) {
    let bytes = 0;
    for (const character of text) {
        const point = character.codePointAt(0);
        bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    }
    return bytes;
}

// A name that is not valid UTF-8 arrives as its bytes. It is shown as the program shows such a
// name: each byte that begins no complete UTF-8 sequence (strict: no overlong form, surrogate or
// value above U+10FFFF) as U+FFFD.
function shownName(bytes) {
    let text = '';
    for (let at = 0; at < bytes.length;) {
        const lead = bytes[at];
        let length = 0;
        let low = 0x80;
        let high = 0xbf;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead === 0xe0 ? 0xa0 : 0x80;
            high = lead === 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead === 0xf0 ? 0x90 : 0x80;
            high = lead === 0xf4 ? 0x8f : 0xbf;
        }
        let point = length === 1 ? lead : lead & (0x7f >> length);
        let valid = length > 0 && at + length <= bytes.length;
        for (let next = 1; valid && next < length; ++next) {
            const byte = bytes[at + next];
            valid = byte >= (next === 1 ? low : 0x80) && byte <= (next === 1 ? high : 0xbf);
            point = point * 64 + (byte & 0x3f);
        }
        text += valid ? String.fromCodePoint(point) : '\ufffd';
        at += valid ? length : 1;
    }
    return text;
}

// "1 row", "3 rows".
function rowsText(count) {
    return count + (count === 1n ? ' row' : ' rows');
}

// A table's name as a sentence quotes it: a name that is not valid UTF-8 shown as above, each
// control, format or line-separating character written as \uXXXX (one for each UTF-16 unit), and
// cut after 64 characters as the program cuts a name it quotes.
function quotedName(name) {
    const characters = [...(typeof name === 'string' ? name : shownName(name))].map(character =>
        /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u.test(character)
            ? character.split('').map(unit => '\\u' + unit.charCodeAt(0).toString(16).padStart(4, '0')).join('')
            : character);
    return characters.length > 64 ? characters.slice(0, 64).join('') + '…' : characters.join('');
}

// The sentence saying that a table cannot be counted: no statement can name a table whose name is
// not valid UTF-8, and Orvik does not let plugins read a virtual table.
function uncountable(name) {
    return typeof name === 'string' ? 'The table ' + quotedName(name) + ' cannot be counted.'
                                    : 'The table ' + quotedName(name) + ' cannot be counted: its name is not valid UTF-8.';
}

// The sentences naming the tables `names` that cannot be counted, a line each: the first eight,
// as the other examples that count every table name them, then how many more there are.
const named = 8;
function uncountableLines(names) {
    const lines = names.slice(0, named).map(uncountable);
    const more = names.length - named;
    if (more > 0)
        lines.push(more + (more === 1 ? ' more table cannot' : ' more tables cannot') + ' be counted.');
    return lines.join('\n');
}

// The query counting as many of `names` from their start as one statement holds, and how many.
function nextBatch(names) {
    let sql = 'SELECT ';
    let bytes = sql.length;
    let size = 0;
    for (const name of names.slice(0, batchTables)) {
        const term = (size === 0 ? '' : ', ') + '(SELECT count(*) FROM ' + quoted(name) + ')';
        const termBytes = utf8Bytes(term);
        if (bytes + termBytes > statementBytes)
            break;
        sql += term;
        bytes += termBytes;
        size += 1;
    }
    return { sql, size };
}

function main(request) {
    if (request.job === undefined)
        return { commands: [], jobs: [{ id: 'count-all', title: 'Count All Rows', mode: 'read', snapshotBeforeRun: false }] };
    let made = 0;
    let tables = 0;
    const pending = [];
    let last;
    let more = true;
    // The tables listed that cannot be counted, by name.
    const left = [];
    let counted = 0;
    // The progress counts every table the job is done with: one that cannot be counted once it is
    // listed, any other once it is counted. It is told whenever it grows, after a list as after a
    // batch, so a last list holding only tables that cannot be counted ends it too.
    let reported = 0;
    const report = () => {
        const done = counted + left.length;
        if (tables > 0 && done > reported) {
            orvik.progress(done, tables);
            reported = done;
        }
    };
    const list = () => {
        const answer = last === undefined ? orvik.query(listSQL + ' ORDER BY name')
                                          : orvik.query(listSQL + afterSQL, [last]);
        made += 1;
        const rows = orvik.rows(answer);
        if (made === 1 && rows.length > 0)
            tables = Number(rows[0][1]);
        for (const [name, , virtual] of rows)
            (typeof name !== 'string' || virtual === 1n ? left : pending).push(name);
        if (rows.length > 0)
            last = rows[rows.length - 1][0];
        more = answer.truncated;
        report();
    };

    // Keyed by table names, so without a prototype: a table named "__proto__" is a key like any other.
    const metadata = Object.create(null);
    let total = 0n;
    for (list(); made < calls;) {
        const batch = nextBatch(pending);
        if (more && batch.size === pending.length && batch.size < batchTables && calls - made >= 2) {
            list();
            continue;
        }
        if (batch.size === 0)
            break;
        const counts = orvik.query(batch.sql).rows[0];
        made += 1;
        pending.splice(0, batch.size).forEach((name, index) => {
            const count = orvik.fromValue(counts[index]);
            const key = utf8Bytes(name);
            if (Object.keys(metadata).length < listed && key >= 1 && key <= keyBytes)
                metadata[name] = String(count);
            total += count;
        });
        counted += batch.size;
        report();
    }
    const complete = !more && pending.length === 0;
    const done = counted + left.length;
    if (!complete)
        orvik.log('warning', 'Counted the first ' + done + ' of ' + tables + ' tables.');
    orvik.log('info', 'Counted ' + total + ' rows.');
    return {
        jobResult: {
            title: 'Row counts',
            text: rowsText(total) + (complete ? '' : ' in the first ' + done + ' of ' + tables + ' tables') +
                  (left.length > 0 ? '\n' + uncountableLines(left) : ''),
            metadata,
        },
    };
}
