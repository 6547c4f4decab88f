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

// A page summarising the notes, a read job counting them, a write job pinning the newest one, and
// a record form editing one note at a time, gathered in a workspace for databases of the App.
const overview = {
    id: 'notes-overview',
    title: 'Notes Overview',
    description: 'How many notes and tags there are, with the newest notes first.',
    actionTitle: 'Show Notes',
    fields: [{ id: 'pinned-only', type: 'checkbox', label: 'Pinned notes only', initialValue: false }],
};

const countNotes = { id: 'count-notes', title: 'Count Notes', mode: 'read', snapshotBeforeRun: false };
const pinLatest = { id: 'pin-latest', title: 'Pin Newest Note', mode: 'write', snapshotBeforeRun: true };

const workspace = {
    id: 'notes',
    title: 'Notes',
    description: 'Browse the notes, count them, pin the newest one and edit single notes.',
    match: { tables: ['notes'] },
    pages: [{ id: 'overview', title: 'Overview', inspector: 'notes-overview' }],
    jobs: ['count-notes', 'pin-latest'],
    forms: [{
        id: 'note',
        title: 'Note',
        table: 'notes',
        key: 'id',
        fields: [
            { id: 'title', type: 'text', label: 'Title', initialValue: '' },
            { id: 'body', type: 'text', label: 'Body', initialValue: '' },
            { id: 'pinned', type: 'checkbox', label: 'Pinned', initialValue: false },
        ],
    }],
};

// "1 note", "3 notes".
function counted(count, noun) {
    return count + ' ' + noun + (count === 1n ? '' : 's');
}

// The inspector and the jobs are also listed outside the workspace, for any database: one without
// the App's notes table holds no notes, and they say so in place of failing on the missing table.
const noNotesTables = 'This database holds no notes tables.';
// Another program's notes table need not have the App's columns: the page and the pin show titles.
const noTitleColumn = 'This notes table has no title column.';
// Nor need it be an ordinary table: Orvik does not let plugins read a virtual table (a full-text
// or R*Tree table), neither its columns nor its rows.
const virtualNotesTable = 'This notes table is a virtual table, which plugins cannot read.';

// Looked up by its exact name, as a workspace's match tables are: schema() lists only the first
// 200 objects by name, which need not reach "notes". The answer: no row without a notes table,
// else one row saying whether it is virtual (SQLite writes the text of every virtual table as
// "CREATE VIRTUAL TABLE " and the rest of the statement).
function notesTable() {
    return orvik.rows(orvik.query("SELECT sql LIKE 'CREATE VIRTUAL TABLE %' FROM sqlite_schema " +
                                  "WHERE type = 'table' AND name = 'notes' COLLATE BINARY"));
}

// The page or job result of a database whose notes cannot be shown: `sentence` says why.
function withoutNotes(request, sentence) {
    if (request.inspector !== undefined)
        return { inspection: { page: { id: 'overview', type: 'page', title: 'Notes Overview', children: [
            { id: 'none', type: 'text', text: sentence },
        ] } } };
    const title = request.job === 'pin-latest' ? 'Pin Newest Note' : 'Notes';
    const answer = { jobResult: { title, text: sentence, metadata: {} } };
    if (request.job === 'pin-latest')
        answer.jobMutations = [];
    return answer;
}

// What keeps the notes table from being read: null when nothing does. The page and the pin read
// the titles; a database made by an earlier version of the App has no "pinned" column until it is
// upgraded.
function refusal(request) {
    const columns = orvik.rows(orvik.tableSchema('notes')).map(column => column[1]);
    if (request.job !== 'count-notes' && !columns.includes('title'))
        return withoutNotes(request, noTitleColumn);
    if (columns.includes('pinned'))
        return null;
    return { error: 'Upgrade this database to the current Notes App first (App Database… in the command palette).' };
}

function summary(request) {
    const [notesCount, pinnedCount, hasTags] = orvik.rows(orvik.query(
        'SELECT (SELECT count(*) FROM notes), (SELECT count(*) FROM notes WHERE pinned <> 0), ' +
        "EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'tags')"))[0];
    const tags = hasTags === 0n ? 0n : orvik.fromValue(orvik.query('SELECT count(*) FROM tags').rows[0][0]);
    const pinnedOnly = request.fields !== undefined && request.fields['pinned-only'] === true;
    const newest = orvik.query(
        "SELECT id, title, CASE WHEN pinned <> 0 THEN 'yes' ELSE 'no' END FROM notes" +
        (pinnedOnly ? ' WHERE pinned <> 0' : '') + ' ORDER BY id DESC LIMIT 20');
    return {
        inspection: {
            columns: ['id', 'title', 'pinned'],
            rows: newest.rows,
            truncated: (pinnedOnly ? pinnedCount : notesCount) > 20n,
            metrics: [
                { id: 'notes', label: 'Notes', value: String(notesCount) },
                { id: 'pinned', label: 'Pinned', value: String(pinnedCount) },
                { id: 'tags', label: 'Tags', value: String(tags) },
            ],
        },
    };
}

function count() {
    const [total, pinned] = orvik.rows(orvik.query(
        'SELECT count(*), count(CASE WHEN pinned <> 0 THEN 1 END) FROM notes'))[0];
    return {
        jobResult: {
            title: 'Notes',
            text: 'There ' + (total === 1n ? 'is ' : 'are ') + counted(total, 'note') + ', ' + pinned + ' pinned.',
            metadata: { notes: String(total), pinned: String(pinned) },
        },
    };
}

// The newest note is the one with the highest id; the change is guarded on it still being unpinned.
function pin() {
    const newest = orvik.rows(orvik.query('SELECT id, title, pinned FROM notes ORDER BY id DESC LIMIT 1'));
    const result = text => ({ title: 'Pin Newest Note', text, metadata: {} });
    if (newest.length === 0)
        return { jobResult: result('There are no notes to pin.'), jobMutations: [] };
    const [id, title, pinned] = newest[0];
    const name = String(title).slice(0, 80);
    if (pinned !== 0n)
        return { jobResult: result('The newest note, ' + name + ', is already pinned.'), jobMutations: [] };
    return {
        jobResult: result('Pins the newest note, ' + name + '.'),
        jobMutations: [{
            sql: 'UPDATE notes SET pinned = 1 WHERE id = ? AND pinned = 0',
            parameters: [orvik.integer(id)],
            expectedChanges: 1,
        }],
    };
}

// A registration run names no feature: the plugin answers with what it offers.
function main(request) {
    if (request.inspector !== undefined || request.job !== undefined) {
        const found = notesTable();
        if (found.length === 0)
            return withoutNotes(request, noNotesTables);
        if (found[0][0] === 1n)
            return withoutNotes(request, virtualNotesTable);
        const refused = refusal(request);
        if (refused !== null)
            return refused;
    }
    if (request.inspector === 'notes-overview')
        return summary(request);
    if (request.job === 'count-notes')
        return count();
    if (request.job === 'pin-latest')
        return pin();
    return {
        commands: [],
        apps: [notes],
        inspectors: [overview],
        jobs: [countNotes, pinLatest],
        workspaces: [workspace],
    };
}
