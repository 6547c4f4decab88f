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
const calls = 8;
const batchTables = 64;
const statementBytes = 32768;
const listed = 16;
const keyBytes = 80;

// Each row: a table's name and how many tables the database holds.
const listSQL = "SELECT name, (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*') " +
    "FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*'";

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

// No statement can name a table whose name is not valid UTF-8, so its rows cannot be counted. The
// sentence that says so shows the name as above, cut after 64 characters as the program cuts a
// name it quotes.
function uncountable(bytes) {
    const characters = [...shownName(bytes)];
    const name = characters.length > 64 ? characters.slice(0, 64).join('') + '…' : characters.join('');
    return 'The table ' + name + ' cannot be counted: its name is not valid UTF-8.';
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
    // A table whose name is not valid UTF-8 cannot be counted: the first one listed stops the count.
    let undecodable;
    const list = () => {
        const answer = last === undefined ? orvik.query(listSQL + ' ORDER BY name')
                                          : orvik.query(listSQL + ' AND name > ? ORDER BY name', [last]);
        made += 1;
        const rows = orvik.rows(answer);
        undecodable = rows.map(row => row[0]).find(name => typeof name !== 'string');
        if (made === 1 && rows.length > 0)
            tables = Number(rows[0][1]);
        for (const row of rows)
            pending.push(row[0]);
        if (rows.length > 0)
            last = rows[rows.length - 1][0];
        more = answer.truncated;
    };

    // Keyed by table names, so without a prototype: a table named "__proto__" is a key like any other.
    const metadata = Object.create(null);
    let total = 0n;
    let counted = 0;
    for (list(); made < calls && undecodable === undefined;) {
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
        orvik.progress(counted, tables);
    }
    if (undecodable !== undefined) {
        return { jobResult: { title: 'Row counts', text: uncountable(undecodable), metadata: {} } };
    }
    const complete = !more && pending.length === 0;
    if (!complete)
        orvik.log('warning', 'Counted the first ' + counted + ' of ' + tables + ' tables.');
    orvik.log('info', 'Counted ' + total + ' rows.');
    return {
        jobResult: {
            title: 'Row counts',
            text: rowsText(total) + (complete ? '' : ' in the first ' + counted + ' of ' + tables + ' tables'),
            metadata,
        },
    };
}
