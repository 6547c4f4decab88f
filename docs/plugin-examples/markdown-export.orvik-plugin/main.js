// An exporter: writes the rows it is handed as a Markdown table.
function cell(value) {
    const plain = orvik.fromValue(value);
    if (plain === null)
        return '';
    if (plain instanceof Uint8Array)
        return '(' + plain.length + ' bytes)';
    return String(plain).replaceAll('|', '\\|').replaceAll('\n', ' ');
}

function main(request) {
    if (request.exporter === undefined)
        return { commands: [], exporters: [{ id: 'markdown', title: 'Markdown Table', fileExtension: 'md' }] };
    const data = request.exportData;
    const lines = ['| ' + data.columns.join(' | ') + ' |', '|' + data.columns.map(() => ' --- |').join('')];
    for (const row of data.rows)
        lines.push('| ' + row.map(cell).join(' | ') + ' |');
    return { exportedText: lines.join('\n') + '\n' };
}
