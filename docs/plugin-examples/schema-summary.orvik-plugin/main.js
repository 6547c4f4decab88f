// A database action: lists the tables, views, indexes and triggers of the database.
function main(request) {
    if (request.databaseAction === undefined)
        return { commands: [], databaseActions: [{ id: 'summary', title: 'Summarize Schema' }] };
    const schema = orvik.schema();
    const counts = {};
    for (const [name, type] of orvik.rows(schema))
        counts[type] = (counts[type] || 0) + 1;
    const lines = Object.keys(counts).sort().map(type => type + ': ' + counts[type]);
    // schema() lists only the first 200 objects by name.
    if (schema.truncated)
        lines.push('(counted among the first 200 objects by name)');
    return { output: { title: 'Schema', text: lines.join('\n') || 'The database is empty.' } };
}
