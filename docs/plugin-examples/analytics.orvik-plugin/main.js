// Analytics: two read-only inspectors. "Overview" draws the database as a page with a
// chart of row counts, a calendar of the reporting periods and a tree of tables and columns;
// "Table Sizes" lists the tables in tabs with a bar chart of their row counts.
//
// Some tables cannot be counted: one whose name is not valid UTF-8, which no statement can name,
// and a virtual table (full-text, R*Tree), whose rows Orvik does not let plugins read. Both
// inspectors count every other table, the ordinary tables that hold a virtual table's data (its
// shadow tables) included, and name the tables they could not count.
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

// A name that is not valid UTF-8 arrives as its bytes. It is shown as the program shows such a
// name: each byte that begins no complete UTF-8 sequence (strict: no overlong form, surrogate or
// value above U+10FFFF) as U+FFFD.
function shownName(bytes) {
    let text = '';
    for (let at = 0; at < bytes.length;) {
        const lead = bytes[at];
        let length = 0;
        let low = 0x80;
        let high = 0xbf;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead === 0xe0 ? 0xa0 : 0x80;
            high = lead === 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead === 0xf0 ? 0x90 : 0x80;
            high = lead === 0xf4 ? 0x8f : 0xbf;
        }
        let point = length === 1 ? lead : lead & (0x7f >> length);
        let valid = length > 0 && at + length <= bytes.length;
        for (let next = 1; valid && next < length; ++next) {
            const byte = bytes[at + next];
            valid = byte >= (next === 1 ? low : 0x80) && byte <= (next === 1 ? high : 0xbf);
            point = point * 64 + (byte & 0x3f);
        }
        text += valid ? String.fromCodePoint(point) : '\ufffd';
        at += valid ? length : 1;
    }
    return text;
}

// A table's name as a sentence quotes it: a name that is not valid UTF-8 shown as above, each
// control, format or line-separating character written as \uXXXX (one for each UTF-16 unit), and
// cut after 64 characters as the program cuts a name it quotes.
function quotedName(name) {
    const characters = [...(typeof name === 'string' ? name : shownName(name))].map(character =>
        /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u.test(character)
            ? character.split('').map(unit => '\\u' + unit.charCodeAt(0).toString(16).padStart(4, '0')).join('')
            : character);
    return characters.length > 64 ? characters.slice(0, 64).join('') + '…' : characters.join('');
}

// The sentence saying that a table cannot be counted: no statement can name a table whose name is
// not valid UTF-8, and Orvik does not let plugins read a virtual table.
function uncountable(name) {
    return typeof name === 'string' ? 'The table ' + quotedName(name) + ' cannot be counted.'
                                    : 'The table ' + quotedName(name) + ' cannot be counted: its name is not valid UTF-8.';
}

// The sentences naming the tables `names` that cannot be counted: the first eight, then how many
// more there are. A sentence takes at most 830 bytes of UTF-8, so their lines fit the 8 KiB of a
// page's text.
const named = 8;
function uncountableSentences(names) {
    const sentences = names.slice(0, named).map(uncountable);
    const more = names.length - named;
    if (more > 0)
        sentences.push(more + (more === 1 ? ' more table cannot' : ' more tables cannot') + ' be counted.');
    return sentences;
}

// Whether the CREATE text of a schema row makes a virtual table: SQLite writes every such text as
// "CREATE VIRTUAL TABLE " and the rest of the statement. A text that is not valid UTF-8 arrives as
// its bytes.
function isVirtual(sql) {
    if (sql === null)
        return false;
    const start = typeof sql === 'string' ? sql.slice(0, 21) : String.fromCharCode(...sql.slice(0, 21));
    return /^CREATE VIRTUAL TABLE $/i.test(start);
}

// The first `limit` tables (all when no limit is given) of one schema() answer, in its order (by
// name), without SQLite's own: `names` those that can be counted, `left` those that cannot (a name
// that is not valid UTF-8 as its bytes).
function tableNames(schema, limit) {
    const tables = schema.filter(row => row[1] === 'table' && (typeof row[0] !== 'string' || !row[0].startsWith('sqlite_')))
        .slice(0, limit);
    const names = [];
    const left = [];
    for (const [name, , , sql] of tables)
        (typeof name !== 'string' || isVirtual(sql) ? left : names).push(name);
    return { names, left };
}

// [name, rows] of the named tables, rows as a BigInt, all counted by one query.
function counted(names) {
    if (names.length === 0)
        return [];
    const counts = orvik.query('SELECT ' + names.map(name => '(SELECT count(*) FROM ' + quoted(name) + ')').join(', ')).rows[0];
    return names.map((name, index) => [name, orvik.fromValue(counts[index])]);
}

// A run may make at most eight database calls: the schema, the counts and, with "Show columns",
// one per table shown, so at most six tables. Of the tables it shows, the page names those it
// cannot count above the others.
function overview(fields) {
    const { names, left } = tableNames(orvik.rows(orvik.schema()), Number(fields.limit));
    const tables = counted(names);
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
    const notice = left.length === 0 ? [] : [{ id: 'uncountable', type: 'text', text: uncountableSentences(left).join('\n') }];
    return {
        inspection: { page: {
            id: 'overview', type: 'page', title: 'Database Overview',
            children: [
                ...notice,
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

// Chart categories of the table names (at most 12 of them), each at most 80 bytes of UTF-8 and
// none twice: a longer name is cut and ends in "…" and its place in the chart, and is cut shorter
// still while that label is another table's name or label. Some length is always free: its end
// takes at most 6 of the 80 bytes and a character at most 4, so such a name can be cut to more
// than 12 lengths, and the other labels take at most 11 of them.
function chartLabels(names) {
    const taken = new Set(names.filter(name => utf8Bytes(name) <= 80));
    return names.map((name, index) => {
        if (utf8Bytes(name) <= 80)
            return name;
        const end = '… ' + (index + 1);
        const characters = [];
        let bytes = utf8Bytes(end);
        for (const character of name) {
            bytes += characterBytes(character);
            if (bytes > 80)
                break;
            characters.push(character);
        }
        let label = characters.join('') + end;
        for (let kept = characters.length - 1; taken.has(label) && kept >= 0; --kept)
            label = characters.slice(0, kept).join('') + end;
        taken.add(label);
        return label;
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
// seven batches counting its tables. The tabs hold at most 200 rows together: 100 tables, the
// sentences naming the tables it cannot count, in a tab of their own, and the schema objects in
// the rest. The chart shows at most 12 tables, the largest. A tab that does not show everything
// says it is truncated, as does the table tab when the schema listed fewer objects than the
// database holds.
function sizes() {
    const answer = orvik.schema();
    const schema = orvik.rows(answer);
    const { names, left } = tableNames(schema);
    const tables = countedInBatches(names, 7);
    const listed = !answer.truncated && tables.length === names.length;
    const complete = listed && left.length === 0;
    const total = tables.reduce((sum, entry) => sum + entry[1], 0n);
    const shown = tables.slice(0, 100);
    const notCounted = uncountableSentences(left).map(sentence => [orvik.text(sentence)]);
    // The objects' own typed values, so a name that is not valid UTF-8 is shown as the program shows it.
    const objects = answer.rows.filter((row, index) => typeof schema[index][0] !== 'string' || !schema[index][0].startsWith('sqlite_'));
    const objectRows = 100 - notCounted.length;
    const largest = [...tables].sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : 0)).slice(0, 12);
    const labels = chartLabels(largest.map(([name]) => name));
    const tabs = [
        { id: 'tables', title: 'Tables', table: {
            columns: ['table', 'rows'],
            rows: shown.map(([name, rows]) => [orvik.text(name), orvik.integer(rows)]),
            truncated: !listed || shown.length < tables.length,
        } },
        { id: 'objects', title: 'Schema Objects', table: {
            columns: ['name', 'type'],
            rows: objects.slice(0, objectRows).map(row => [row[0], row[1]]),
            truncated: answer.truncated || objects.length > objectRows,
        } },
    ];
    if (notCounted.length > 0)
        tabs.push({ id: 'uncounted', title: 'Not Counted', table: { columns: ['note'], rows: notCounted, truncated: false } });
    return {
        inspection: {
            tabs,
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
