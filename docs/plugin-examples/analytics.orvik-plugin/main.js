// Analytics: two read-only inspectors. "Overview" draws the database as a page with a
// chart of row counts, a calendar of the reporting periods and a tree of tables and columns;
// "Table Sizes" lists the tables in tabs with a bar chart of their row counts.
const offerings = {
    commands: [],
    inspectors: [{
        id: 'overview',
        title: 'Database Overview',
        description: 'Row counts, reporting periods and the shape of every table.',
        actionTitle: 'Analyze',
        fields: [
            { id: 'limit', type: 'number', label: 'Tables', initialValue: 6, minimum: 1, maximum: 6, integer: true },
            { id: 'chart', type: 'select', label: 'Chart', initialValue: 'bar',
              options: [{ value: 'bar', label: 'Bars' }, { value: 'pie', label: 'Pie' }] },
            { id: 'columns', type: 'checkbox', label: 'Show columns', initialValue: true },
            { id: 'from', type: 'date', label: 'First period', initialValue: '2026-01-05' },
        ],
        sections: [
            { id: 'scope', title: 'Scope', description: 'Which tables to count.', fields: ['limit', 'chart'] },
            { id: 'detail', title: 'Detail', fields: ['columns', 'from'] },
        ],
    }, {
        id: 'sizes',
        title: 'Table Sizes',
        description: 'Tables and views with a chart of their row counts.',
        actionTitle: 'Inspect',
        fields: [],
    }],
};

function quoted(name) {
    return '"' + name.replaceAll('"', '""') + '"';
}

// The tables of one schema() answer by name, without SQLite's own.
function tableNames(schema) {
    return schema.filter(row => row[1] === 'table' && !row[0].startsWith('sqlite_')).map(row => row[0]).sort();
}

// [name, rows] of the named tables, rows as a BigInt, all counted by one query.
function counted(names) {
    if (names.length === 0)
        return [];
    const counts = orvik.query('SELECT ' + names.map(name => '(SELECT count(*) FROM ' + quoted(name) + ')').join(', ')).rows[0];
    return names.map((name, index) => [name, orvik.fromValue(counts[index])]);
}

// A run may make at most eight database calls: the schema, the counts and, with "Show columns",
// one per table shown, so at most six tables.
function overview(fields) {
    const tables = counted(tableNames(orvik.rows(orvik.schema())).slice(0, Number(fields.limit)));
    const total = tables.reduce((sum, entry) => sum + entry[1], 0n);
    const labels = chartLabels(tables.map(([name]) => name));
    const points = tables.map(([, rows], index) => ({ id: 'p' + index, x: labels[index], y: String(rows) }));
    // Weekly periods from the first one chosen, each Monday 09:00 to Friday 17:00 UTC.
    const first = new Date(fields.from + 'T09:00:00Z');
    const events = [0, 1, 2, 3].map(week => {
        const start = new Date(first.getTime() + week * 7 * 86400000);
        const end = new Date(start.getTime() + 4 * 86400000 + 8 * 3600000);
        const text = date => date.toISOString().slice(0, 19) + 'Z';
        return { id: 'w' + week, title: 'Period ' + (week + 1), start: text(start), end: text(end) };
    });
    const tree = tables.map(([name, rows], index) => {
        const node = { id: 't' + index, label: name, value: String(rows) + ' rows' };
        if (fields.columns)
            node.children = orvik.rows(orvik.tableSchema(name)).map((column, position) => ({
                id: 't' + index + 'c' + position, label: String(column[1]), value: String(column[2] || 'any'),
            }));
        return node;
    });
    return {
        inspection: { page: {
            id: 'overview', type: 'page', title: 'Database Overview',
            children: [
                { id: 'total', type: 'metric', metric: { id: 'total', label: 'Rows in the tables shown', value: String(total) } },
                { id: 'views', type: 'tabs', children: [
                    { id: 'counts', type: 'stack', title: 'Row Counts', children: [
                        { id: 'chart', type: 'chart', chart: { type: fields.chart, title: 'Rows per table', points } },
                    ] },
                    { id: 'periods', type: 'stack', title: 'Periods', children: [
                        { id: 'calendar', type: 'calendar', calendar: { title: 'Reporting periods', events } },
                    ] },
                    { id: 'shape', type: 'stack', title: 'Tables', children: [
                        { id: 'tree', type: 'tree', tree },
                    ] },
                ] },
            ],
        } },
    };
}

// A query answers with at most 64 columns: a batch counts at most 64 tables, in a statement of at
// most 32,000 bytes of UTF-8 (the host takes 32 KiB).
const batchTables = 64;
const batchBytes = 32000;

function characterBytes(character) {
    const point = character.codePointAt(0);
    return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
}

// The bytes of `text` in UTF-8, as the host measures a statement.
function utf8Bytes(text) {
    let bytes = 0;
    for (const character of text)
        bytes += characterBytes(character);
    return bytes;
}

// Chart categories of the table names, each at most 80 bytes of UTF-8 and none twice: a longer
// name is cut and ends in "…" and its place in the chart.
function chartLabels(names) {
    return names.map((name, index) => {
        if (utf8Bytes(name) <= 80)
            return name;
        const end = '… ' + (index + 1);
        let label = '';
        let bytes = utf8Bytes(end);
        for (const character of name) {
            bytes += characterBytes(character);
            if (bytes > 80)
                break;
            label += character;
        }
        return label + end;
    });
}

// [name, rows] of the named tables, in order, counted a batch per query in at most `calls`
// queries; the tables beyond them are left out.
function countedInBatches(names, calls) {
    const batches = [];
    for (const name of names) {
        const bytes = utf8Bytes(quoted(name)) + 30;
        const last = batches[batches.length - 1];
        if (last && last.names.length < batchTables && last.bytes + bytes <= batchBytes) {
            last.names.push(name);
            last.bytes += bytes;
        } else if (batches.length < calls && bytes <= batchBytes) {
            batches.push({ names: [name], bytes });
        } else {
            break;
        }
    }
    return batches.flatMap(batch => counted(batch.names));
}

// A run may make at most eight database calls: the schema (its first 200 objects), then up to
// seven batches counting its tables. The tabs hold at most 200 rows together, 100 each, and the
// chart at most 12 tables, the largest. A tab that does not show everything says it is truncated,
// as does the table tab when the schema listed fewer objects than the database holds.
function sizes() {
    const answer = orvik.schema();
    const schema = orvik.rows(answer);
    const names = tableNames(schema);
    const tables = countedInBatches(names, 7);
    const complete = !answer.truncated && tables.length === names.length;
    const total = tables.reduce((sum, entry) => sum + entry[1], 0n);
    const shown = tables.slice(0, 100);
    const objects = schema.filter(row => !row[0].startsWith('sqlite_'));
    const largest = [...tables].sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : 0)).slice(0, 12);
    const labels = chartLabels(largest.map(([name]) => name));
    return {
        inspection: {
            tabs: [
                { id: 'tables', title: 'Tables', table: {
                    columns: ['table', 'rows'],
                    rows: shown.map(([name, rows]) => [orvik.text(name), orvik.integer(rows)]),
                    truncated: !complete || shown.length < tables.length,
                } },
                { id: 'objects', title: 'Schema Objects', table: {
                    columns: ['name', 'type'],
                    rows: objects.slice(0, 100).map(row => [orvik.text(row[0]), orvik.text(row[1])]),
                    truncated: answer.truncated || objects.length > 100,
                } },
            ],
            metrics: [
                { id: 'tables', label: complete ? 'Tables' : 'Tables counted', value: String(tables.length) },
                { id: 'rows', label: complete ? 'Rows in all tables' : 'Rows in the tables counted', value: String(total) },
            ],
            chart: { type: 'bar', title: largest.length < tables.length ? 'Rows in the 12 largest tables' : 'Rows per table',
                     points: largest.map(([, rows], index) => ({ id: 'p' + index, label: labels[index], value: String(rows) })) },
        },
    };
}

function main(request) {
    if (request.inspector === undefined)
        return offerings;
    return request.inspector === 'overview' ? overview(request.fields) : sizes();
}
