// A job: counts the rows of every table, reporting its progress.
//
// A run may make at most eight database calls, so the tables are not counted one call each: one
// call reads their names, and each further call counts a batch of them in one query, as many
// scalar subqueries as the batch holds. Seven batches of 100 cover 700 tables. A job result lists
// at most 16 metadata pairs: the counts of the first 16 tables by name.
const batchSize = 100;
const batchCalls = 7;
const listed = 16;

function quoted(name) {
    return '"' + name.replaceAll('"', '""') + '"';
}

function main(request) {
    if (request.job === undefined)
        return { commands: [], jobs: [{ id: 'count-all', title: 'Count All Rows', mode: 'read', snapshotBeforeRun: false }] };
    const tables = orvik.rows(orvik.query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*' ORDER BY name"))
        .map(row => row[0]);
    const counted = tables.slice(0, batchSize * batchCalls);
    const metadata = {};
    let total = 0n;
    for (let start = 0; start < counted.length; start += batchSize) {
        const batch = counted.slice(start, start + batchSize);
        orvik.progress(start, tables.length);
        const counts = orvik.query('SELECT ' + batch.map(name => '(SELECT count(*) FROM ' + quoted(name) + ')').join(', ')).rows[0];
        batch.forEach((name, index) => {
            const count = orvik.fromValue(counts[index]);
            if (start + index < listed)
                metadata[name] = String(count);
            total += count;
        });
    }
    if (counted.length < tables.length)
        orvik.log('warning', 'Counted the first ' + counted.length + ' of ' + tables.length + ' tables.');
    orvik.log('info', 'Counted ' + total + ' rows.');
    return {
        jobResult: {
            title: 'Row counts',
            text: total + ' rows',
            metadata,
        },
    };
}
