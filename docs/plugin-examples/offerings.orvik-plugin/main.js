// One plugin offering one of each feature. A registration run names no feature: the plugin answers
// with everything it offers; every other run names the one feature it runs.
const offerings = {
    commands: [{ id: 'say-hello', title: 'Say Hello' }],
    previewers: [{ id: 'shout', title: 'Upper-case text', storageTypes: ['text'] }],
    exporters: [{ id: 'lines', title: 'Lines', fileExtension: 'txt' }],
    importers: [{ id: 'lines', title: 'Lines' }],
    databaseActions: [{ id: 'count-tables', title: 'Count Tables' }],
    tableActions: [{ id: 'count-rows', title: 'Count Rows', mode: 'read' }],
};

function quoted(name) {
    return '"' + name.replaceAll('"', '""') + '"';
}

function main(request) {
    if (request.command !== undefined) {
        const where = request.context.table === undefined ? '' : ' from ' + request.context.table;
        return { output: { title: 'Hello', text: 'Hello' + where + '!' } };
    }
    if (request.previewer !== undefined)
        return { output: { title: 'Upper case', text: request.preview.text.toUpperCase() } };
    if (request.exporter !== undefined) {
        // One line per row, its values separated by tabs.
        const lines = request.exportData.rows.map(row => row.map(value => {
            const plain = orvik.fromValue(value);
            if (plain === null)
                return '';
            return plain instanceof Uint8Array ? '(' + plain.length + ' bytes)' : String(plain);
        }).join('\t'));
        return { exportedText: lines.join('\n') + '\n' };
    }
    if (request.importer !== undefined) {
        const lines = request.importText.split(/\r?\n/).filter(line => line.length > 0);
        return { imported: { columns: ['line'], rows: lines.map(line => [orvik.text(line)]), truncated: false } };
    }
    if (request.databaseAction !== undefined) {
        // Counted in the schema table itself: schema() lists only the first 200 objects.
        const tables = orvik.fromValue(orvik.query(
            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*'").rows[0][0]);
        return { output: { title: 'Tables', text: 'The database has ' + tables + (tables === 1n ? ' table.' : ' tables.') } };
    }
    if (request.tableAction !== undefined) {
        const count = orvik.fromValue(orvik.query('SELECT count(*) FROM ' + quoted(request.tableName)).rows[0][0]);
        return { output: { title: request.tableName, text: request.tableName + ' has ' + count + ' rows.' } };
    }
    return offerings;
}
