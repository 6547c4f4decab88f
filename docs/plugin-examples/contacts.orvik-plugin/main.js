// A workspace for a contacts table: a page counting the contacts, a record form that edits one
// contact at a time, and a write job that trims the names, reviewed before anything is saved.
const offerings = {
    commands: [],
    inspectors: [{
        id: 'count',
        title: 'Contacts',
        description: 'How many contacts there are.',
        actionTitle: 'Count',
        fields: [],
    }],
    jobs: [{ id: 'trim-names', title: 'Trim Names', mode: 'write', snapshotBeforeRun: true }],
    workspaces: [{
        id: 'contacts',
        title: 'Contacts',
        description: 'Contacts, one at a time.',
        match: { tables: ['contacts'] },
        pages: [{ id: 'count', title: 'Contacts', inspector: 'count' }],
        jobs: ['trim-names'],
        forms: [{
            id: 'contact',
            title: 'Contact',
            table: 'contacts',
            key: 'id',
            fields: [
                { id: 'name', type: 'text', label: 'Name', initialValue: '' },
                { id: 'score', type: 'number', label: 'Score', initialValue: 0 },
                { id: 'active', type: 'checkbox', label: 'Active', initialValue: true },
            ],
        }],
    }],
};

// The inspector and the job are also listed outside the workspace, for any database: one without
// a contacts table has no contacts. Nor need the table be an ordinary one: Orvik does not let
// plugins read a virtual table (a full-text or R*Tree table), neither its columns nor its rows.
const virtualContactsTable = 'This contacts table is a virtual table, which plugins cannot read.';

// Looked up by its exact name, as a workspace's match tables are: schema() lists only the first
// 200 objects by name. The answer: no row without a contacts table, else one row saying whether it
// is virtual (SQLite writes the text of every virtual table as "CREATE VIRTUAL TABLE " and the rest
// of the statement).
function contactsTable() {
    return orvik.rows(orvik.query("SELECT sql LIKE 'CREATE VIRTUAL TABLE %' FROM sqlite_schema " +
                                  "WHERE type = 'table' AND name = 'contacts' COLLATE BINARY"));
}

// The page or job result of a database whose contacts table is virtual: a text in place of the
// count, and no changes.
function unreadable(request) {
    if (request.inspector !== undefined)
        return { inspection: { page: { id: 'count', type: 'page', title: 'Contacts', children: [
            { id: 'virtual', type: 'text', text: virtualContactsTable },
        ] } } };
    return { jobResult: { title: 'Trim Names', text: virtualContactsTable, metadata: {} }, jobMutations: [] };
}

function main(request) {
    const found = request.inspector !== undefined || request.job !== undefined ? contactsTable() : [];
    if (found.length > 0 && found[0][0] === 1n)
        return unreadable(request);
    if (request.inspector !== undefined) {
        const count = found.length > 0 ? orvik.query('SELECT count(*) FROM contacts').rows[0][0] : orvik.integer(0);
        return {
            inspection: {
                columns: ['contacts'],
                rows: [[count]],
                truncated: false,
                metrics: [{ id: 'total', label: 'Contacts', value: String(orvik.fromValue(count)) }],
            },
        };
    }
    if (request.job !== undefined) {
        // One statement per name that has white space around it, guarded on the name read.
        const untidy = found.length > 0 ? orvik.rows(orvik.query(
            "SELECT id, name FROM contacts WHERE name <> trim(name) ORDER BY id LIMIT 20")) : [];
        return {
            jobResult: {
                title: 'Trim Names',
                text: untidy.length + (untidy.length === 1 ? ' name to trim' : ' names to trim'),
                metadata: {},
            },
            jobMutations: untidy.map(([id, name]) => ({
                sql: 'UPDATE contacts SET name = ? WHERE id = ? AND name = ?',
                parameters: [orvik.text(name.trim()), orvik.integer(id), orvik.text(name)],
                expectedChanges: 1,
            })),
        };
    }
    return offerings;
}
