// A job: counts the rows of every table, reporting its progress.
function main(request) {
    if (request.job === undefined)
        return { commands: [], jobs: [{ id: 'count-all', title: 'Count All Rows', mode: 'read', snapshotBeforeRun: false }] };
    const tables = orvik.rows(orvik.query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*' ORDER BY name"))
        .map(row => row[0]);
    const metadata = {};
    let total = 0n;
    tables.slice(0, 5).forEach((name, index) => {
        orvik.progress(index, tables.length);
        const count = orvik.fromValue(orvik.query('SELECT count(*) FROM "' + name.replaceAll('"', '""') + '"').rows[0][0]);
        metadata[name] = String(count);
        total += count;
    });
    if (tables.length > 5)
        orvik.log('warning', 'Counted the first 5 of ' + tables.length + ' tables.');
    orvik.log('info', 'Counted ' + total + ' rows.');
    return {
        jobResult: {
            title: 'Row counts',
            text: total + ' rows',
            metadata,
        },
    };
}
