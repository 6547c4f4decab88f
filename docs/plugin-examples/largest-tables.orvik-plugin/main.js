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
    const tables = orvik.rows(orvik.schema()).filter(row => row[1] === 'table').map(row => row[0]).slice(0, 6);
    const counted = tables.map(name => {
        const result = orvik.query('SELECT count(*) FROM "' + name.replaceAll('"', '""') + '"');
        return [name, orvik.fromValue(result.rows[0][0])];
    });
    counted.sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : a[0].localeCompare(b[0])));
    const total = counted.reduce((sum, entry) => sum + entry[1], 0n);
    return {
        inspection: {
            columns: ['table', 'rows'],
            rows: counted.slice(0, limit).map(([name, rows]) => [orvik.text(name), orvik.integer(rows)]),
            truncated: counted.length > limit,
            metrics: [{ id: 'total', label: 'Rows in all tables', value: String(total) }],
        },
    };
}
