// Notes App: an App database of notes, tags and the tags of each note.
//
// Version 1 made the notes table; version 2 added tags and the links between notes and tags;
// version 3 added a "pinned" flag to every note. Published migrations never change: a database
// records the digest of each one it applied and refuses an upgrade when they differ.
const notes = {
    id: 'notes',
    title: 'Notes',
    description: 'Notes with tags: three tables, upgraded step by step.',
    migrations: [
        {
            version: 1,
            tables: [{
                name: 'notes',
                columns: [
                    { name: 'id', type: 'INTEGER', primaryKey: true },
                    { name: 'title', type: 'TEXT', required: true },
                    { name: 'body', type: 'TEXT', required: true, defaultValue: { type: 'text', value: '' } },
                ],
            }],
        },
        {
            version: 2,
            tables: [
                {
                    name: 'tags',
                    columns: [
                        { name: 'id', type: 'INTEGER', primaryKey: true },
                        { name: 'name', type: 'TEXT', required: true },
                    ],
                },
                {
                    name: 'note_tags',
                    columns: [
                        { name: 'note', type: 'INTEGER', required: true },
                        { name: 'tag', type: 'INTEGER', required: true },
                    ],
                },
            ],
            operations: [
                { kind: 'createIndex', table: 'tags', name: 'tags_by_name', columns: ['name'], unique: true },
                { kind: 'createIndex', table: 'note_tags', name: 'note_tags_pair', columns: ['note', 'tag'], unique: true },
            ],
        },
        {
            version: 3,
            tables: [],
            operations: [
                {
                    kind: 'addColumn',
                    table: 'notes',
                    column: { name: 'pinned', type: 'INTEGER', required: true, defaultValue: { type: 'integer', value: '0' } },
                },
            ],
        },
    ],
};

// A registration run names no feature: the plugin answers with what it offers.
function main(request) {
    return { commands: [], apps: [notes] };
}
