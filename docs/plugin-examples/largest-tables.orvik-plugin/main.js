// An inspector: the tables with the most rows, at most as many as the user asks for, also shown
// as the one page of a workspace that applies to every database.
function main(request) {
    if (request.inspector === undefined) {
        return {
            commands: [],
            workspaces: [{
                id: 'overview',
                title: 'Table Overview',
                description: 'The largest tables of the database.',
                match: { tables: [] },
                pages: [{ id: 'largest', title: 'Largest Tables', inspector: 'largest' }],
            }],
            inspectors: [{
                id: 'largest',
                title: 'Largest Tables',
                description: 'Tables ordered by their number of rows.',
                actionTitle: 'Inspect',
                fields: [{ id: 'limit', type: 'number', label: 'Tables', initialValue: 5, minimum: 1, maximum: 6, integer: true }],
            }],
        };
    }
    const limit = Number(request.fields.limit);
    const names = orvik.rows(orvik.schema())
        .filter(row => row[1] === 'table' && !row[0].startsWith('sqlite_')).map(row => row[0]);
    // A run may make at most eight database calls: the schema, then up to seven queries that each
    // count a batch of tables (a statement of at most 32 KiB).
    const batches = [];
    for (const name of names) {
        const term = '(SELECT count(*) FROM "' + name.replaceAll('"', '""') + '")';
        const last = batches[batches.length - 1];
        if (last && last.sql.length + 2 + term.length <= 32000) {
            last.sql += ', ' + term;
            last.names.push(name);
        } else if (batches.length < 7 && 7 + term.length <= 32000) {
            batches.push({ sql: 'SELECT ' + term, names: [name] });
        } else {
            break;
        }
    }
    const counted = batches.flatMap(batch => {
        const counts = orvik.query(batch.sql).rows[0];
        return batch.names.map((name, index) => [name, orvik.fromValue(counts[index])]);
    });
    counted.sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : a[0].localeCompare(b[0])));
    const total = counted.reduce((sum, entry) => sum + entry[1], 0n);
    const label = counted.length === names.length ? 'Rows in all tables' : 'Rows in the ' + counted.length + ' tables counted';
    return {
        inspection: {
            columns: ['table', 'rows'],
            rows: counted.slice(0, limit).map(([name, rows]) => [orvik.text(name), orvik.integer(rows)]),
            truncated: counted.length > limit,
            metrics: [{ id: 'total', label, value: String(total) }],
        },
    };
}
