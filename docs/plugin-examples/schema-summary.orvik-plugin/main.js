// A database action: lists the tables, views, indexes and triggers of the database.
function main(request) {
    if (request.databaseAction === undefined)
        return { commands: [], databaseActions: [{ id: 'summary', title: 'Summarize Schema' }] };
    const counts = {};
    for (const [name, type] of orvik.rows(orvik.schema()))
        counts[type] = (counts[type] || 0) + 1;
    const lines = Object.keys(counts).sort().map(type => type + ': ' + counts[type]);
    return { output: { title: 'Schema', text: lines.join('\n') || 'The database is empty.' } };
}
