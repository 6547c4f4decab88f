// An App database for notes and a template that starts one. Version 1 made the notes table;
// version 2 adds tags and a "pinned" flag to every note.
const notesApp = {
    id: 'notes',
    title: 'Notes',
    description: 'Notes with tags.',
    migrations: [
        {
            version: 1,
            tables: [{
                name: 'notes',
                columns: [
                    { name: 'id', type: 'INTEGER', primaryKey: true },
                    { name: 'body', type: 'TEXT' },
                ],
            }],
        },
        {
            version: 2,
            tables: [{
                name: 'tags',
                columns: [
                    { name: 'id', type: 'INTEGER', primaryKey: true },
                    { name: 'name', type: 'TEXT' },
                ],
            }],
            operations: [
                { kind: 'addColumn', table: 'notes', column: { name: 'pinned', type: 'INTEGER' } },
            ],
        },
    ],
};

// The owner the user enters becomes the first note; two sample notes follow when asked for.
const readingList = {
    id: 'reading-list',
    title: 'Reading list',
    description: 'A notes database with a first note for its owner.',
    app: 'notes',
    fields: [{ id: 'owner', type: 'text', label: 'Owner', initialValue: 'Me' }],
    configurationData: [{ table: 'notes', columns: ['body'], fields: ['owner'] }],
    sampleData: [{
        table: 'notes',
        columns: ['body'],
        rows: [
            [{ type: 'text', value: 'Buy milk' }],
            [{ type: 'text', value: 'Call Ann' }],
        ],
    }],
};

// A registration run names no feature: the plugin answers with what it offers.
function main(request) {
    return { commands: [], apps: [notesApp], templates: [readingList] };
}
