// A template over the Notes App of com.orvik.notes-app: a new notes database whose first note
// names the team it belongs to, with a few sample notes and tags when asked for.
const teamNotes = {
    id: 'team-notes',
    title: 'Team Notes',
    description: 'A notes database that starts with a note for your team.',
    app: 'notes',
    appPlugin: 'com.orvik.notes-app',
    requires: [{ id: 'com.orvik.notes-app', minimumVersion: '1.0.0' }],
    fields: [{ id: 'team', type: 'text', label: 'Team', initialValue: 'My team' }],
    configurationData: [{ table: 'notes', columns: ['title'], fields: ['team'] }],
    sampleData: [
        {
            table: 'notes',
            columns: ['title', 'body'],
            rows: [
                [{ type: 'text', value: 'Welcome' }, { type: 'text', value: 'Notes are plain rows: edit them in Orvik.' }],
                [{ type: 'text', value: 'Groceries' }, { type: 'text', value: 'Milk, bread, apples' }],
                [{ type: 'text', value: 'Ideas' }, { type: 'text', value: 'Tag notes to find them again.' }],
            ],
        },
        {
            table: 'tags',
            columns: ['name'],
            rows: [[{ type: 'text', value: 'home' }], [{ type: 'text', value: 'work' }]],
        },
    ],
};

function main(request) {
    return { commands: [], templates: [teamNotes] };
}
