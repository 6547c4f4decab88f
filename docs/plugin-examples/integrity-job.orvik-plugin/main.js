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
    const list = () => {
        const answer = last === undefined ? orvik.query(listSQL + ' ORDER BY name')
                                          : orvik.query(listSQL + ' AND name > ? ORDER BY name', [last]);
        made += 1;
        const rows = orvik.rows(answer);
        if (made === 1 && rows.length > 0)
            tables = Number(rows[0][1]);
        for (const row of rows)
            pending.push(row[0]);
        if (rows.length > 0)
            last = rows[rows.length - 1][0];
        more = answer.truncated;
    };

    list();
    const metadata = {};
    let total = 0n;
    let counted = 0;
    while (made < calls) {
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
    const complete = !more && pending.length === 0;
    if (!complete)
        orvik.log('warning', 'Counted the first ' + counted + ' of ' + tables + ' tables.');
    orvik.log('info', 'Counted ' + total + ' rows.');
    return {
        jobResult: {
            title: 'Row counts',
            text: complete ? total + ' rows' : total + ' rows in the first ' + counted + ' of ' + tables + ' tables',
            metadata,
        },
    };
}
