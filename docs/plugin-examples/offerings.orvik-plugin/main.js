// A registration run names no feature: the plugin answers with everything it offers.
function main(request) {
    return {
        commands: [{ id: 'say-hello', title: 'Say Hello' }],
        previewers: [{ id: 'shout', title: 'Upper-case text', storageTypes: ['text'] }],
        exporters: [{ id: 'lines', title: 'Lines', fileExtension: 'txt' }],
        importers: [{ id: 'lines', title: 'Lines' }],
        databaseActions: [{ id: 'count-tables', title: 'Count Tables' }],
        tableActions: [{ id: 'count-rows', title: 'Count Rows', mode: 'read' }],
    };
}
