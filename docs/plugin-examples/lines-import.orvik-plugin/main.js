// An importer: reads a text file as one row per non-empty line.
function main(request) {
    if (request.importer === undefined)
        return { commands: [], importers: [{ id: 'lines', title: 'Text Lines' }] };
    const lines = request.importText.split(/\r?\n/).filter(line => line.length > 0);
    return {
        imported: {
            columns: ['number', 'line'],
            rows: lines.map((line, index) => [orvik.integer(index + 1), orvik.text(line)]),
            truncated: false,
        },
    };
}
