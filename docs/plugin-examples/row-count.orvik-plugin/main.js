// A command: counts the rows of the table the user has open.
function main(request) {
    if (request.command === undefined)
        return { commands: [{ id: 'count', title: 'Count Rows of This Table' }] };
    const table = request.context.table;
    if (table === undefined)
        return { error: 'Open a table first.' };
    const result = orvik.query('SELECT count(*) FROM "' + table.replaceAll('"', '""') + '"');
    const count = orvik.fromValue(result.rows[0][0]); // a BigInt: exact for any row count
    return { output: { title: table, text: table + ' has ' + count.toLocaleString('en-US') + ' rows.' } };
}
