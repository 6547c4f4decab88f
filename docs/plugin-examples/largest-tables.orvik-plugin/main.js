// An inspector: the tables with the most rows, at most as many as the user asks for, also shown
// as the one page of a workspace that applies to every database.
//
// Some tables cannot be counted: one whose name is not valid UTF-8, which no statement can name,
// and a virtual table (full-text, R*Tree), whose rows Orvik does not let plugins read; the list
// tells which are virtual. The inspector counts every other table, the ordinary tables that hold
// a virtual table's data (its shadow tables) included, and then answers with a page that names
// the tables it could not count above the largest of those it counted.

// The bytes of `text` in UTF-8, as the host measures a statement.
function utf8Bytes(text) {
    let bytes = 0;
    for (const character of text) {
        const point = character.codePointAt(0);
        bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    }
    return bytes;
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

// The sentences naming the tables `names` that cannot be counted, a line each: the first eight,
// then how many more there are. A sentence takes at most 830 bytes of UTF-8, so the lines fit the
// 8 KiB of a page's text.
const named = 8;
function uncountableLines(names) {
    const lines = names.slice(0, named).map(uncountable);
    const more = names.length - named;
    if (more > 0)
        lines.push(more + (more === 1 ? ' more table cannot' : ' more tables cannot') + ' be counted.');
    return lines.join('\n');
}

// The query counting as many of `names` from their start as one statement holds (at most 64, in
// 32 KiB), and their names.
function nextBatch(names) {
    let sql = 'SELECT ';
    let bytes = sql.length;
    const batch = [];
    for (const name of names.slice(0, 64)) {
        const term = (batch.length === 0 ? '' : ', ') + '(SELECT count(*) FROM "' + name.replaceAll('"', '""') + '")';
        bytes += utf8Bytes(term);
        if (bytes > 32768)
            break;
        sql += term;
        batch.push(name);
    }
    return { sql, names: batch };
}

function main(request) {
    if (request.inspector === undefined) {
        return {
            commands: [],
            workspaces: [{
                id: 'overview',
                title: 'Table Overview',
                description: 'The largest tables of the database.',
                match: { tables: [] },
                pages: [{ id: 'largest', title: 'Largest Tables', inspector: 'largest' }],
            }],
            inspectors: [{
                id: 'largest',
                title: 'Largest Tables',
                description: 'Tables ordered by their number of rows.',
                actionTitle: 'Inspect',
                fields: [{ id: 'limit', type: 'number', label: 'Tables', initialValue: 5, minimum: 1, maximum: 6, integer: true }],
            }],
        };
    }
    const limit = Number(request.fields.limit);
    // A run may make at most eight database calls, and a query answers with at most 200 rows of
    // at most 64 columns, in a statement of at most 32 KiB of UTF-8. So one call lists up to 200
    // table names in name order, and each further call counts a batch of at most 64 of them in one
    // query. When the names listed run short of a batch and more tables remain, the next call
    // lists the names after the last one: two lists and six batches count 384 tables. Each row of a
    // list: a table's name and whether it is virtual (SQLite writes the text of every virtual table
    // as "CREATE VIRTUAL TABLE " and the rest of the statement). A name that is not valid UTF-8
    // arrives as its bytes: the next list names the tables after it as a blob of those bytes, which
    // CAST makes a text again.
    const listSQL = "SELECT name, sql LIKE 'CREATE VIRTUAL TABLE %' FROM sqlite_schema " +
        "WHERE type = 'table' AND name NOT GLOB 'sqlite_*'";
    let made = 0;
    let last;
    let more = true;
    const pending = [];
    // The tables listed that cannot be counted, by name.
    const left = [];
    const list = () => {
        const answer = last === undefined ? orvik.query(listSQL + ' ORDER BY name')
                                          : orvik.query(listSQL + ' AND name > CAST(? AS TEXT) ORDER BY name', [last]);
        made += 1;
        const rows = orvik.rows(answer);
        for (const [name, virtual] of rows)
            (typeof name !== 'string' || virtual === 1n ? left : pending).push(name);
        if (rows.length > 0)
            last = rows[rows.length - 1][0];
        more = answer.truncated;
    };
    const counted = [];
    for (list(); made < 8;) {
        const batch = nextBatch(pending);
        if (more && batch.names.length === pending.length && batch.names.length < 64 && 8 - made >= 2) {
            list();
            continue;
        }
        if (batch.names.length === 0)
            break;
        const counts = orvik.query(batch.sql).rows[0];
        made += 1;
        pending.splice(0, batch.names.length);
        batch.names.forEach((name, index) => counted.push([name, orvik.fromValue(counts[index])]));
    }
    const complete = !more && pending.length === 0;
    counted.sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : a[0].localeCompare(b[0])));
    const total = counted.reduce((sum, entry) => sum + entry[1], 0n);
    const label = complete && left.length === 0
        ? 'Rows in all tables'
        : 'Rows in the ' + counted.length + (counted.length === 1 ? ' table' : ' tables') + ' counted';
    const table = {
        columns: ['table', 'rows'],
        rows: counted.slice(0, limit).map(([name, rows]) => [orvik.text(name), orvik.integer(rows)]),
        truncated: !complete || counted.length > limit,
    };
    const metric = { id: 'total', label, value: String(total) };
    if (left.length === 0)
        return { inspection: { ...table, metrics: [metric] } };
    return { inspection: { page: { id: 'largest', type: 'page', title: 'Largest Tables', children: [
        { id: 'uncountable', type: 'text', text: uncountableLines(left) },
        { id: 'tables', type: 'table', table },
        { id: 'total', type: 'metric', metric },
    ] } } };
}
