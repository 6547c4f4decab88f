// A table action: lists the columns of the table it was started on.
function main(request) {
    if (request.tableAction === undefined)
        return { commands: [], tableActions: [{ id: 'columns', title: 'List Columns', mode: 'read' }] };
    const info = orvik.tableSchema(request.tableName, 'columns');
    const name = info.columns.indexOf('name');
    const type = info.columns.indexOf('type');
    const lines = orvik.rows(info).map(row => row[name] + ' ' + (row[type] || '(no type)'));
    return { output: { title: request.tableName, text: lines.join('\n') } };
}
