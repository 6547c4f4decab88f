/*
 * Holds the script that gives a plugin its database, storage, logging and console functions and
 * turns its result into reply text. Database functions build a plain body, with parameters turned
 * into typed objects of a type name and a text value, and hand it to call, which sends JSON
 * through callHost and waits for the answer. Events go another way: begin sets two flags from the
 * request, and log and progress test them before using sendEvent, so both throw until begin has
 * run. The surrogate helpers serve these paths and the reply, which replyText builds last.
 */
#pragma once

// The plugin API of docs/plugins.md, written in JavaScript on top of three natives. The engine
// evaluates this expression once, before any plugin code, and calls the function it yields with
// the natives; it returns { orvik, console, begin, replyText }. The engine defines orvik and
// console on the global as read-only, permanent properties and keeps the other two to itself:
// begin(request) is called with the parsed request before the plugin's entry is evaluated, and
// replyText(result) turns main's result, an object without an error text, into the reply's JSON. The built-ins the API needs are captured here, so a plugin that replaces
// JSON.stringify or Array.prototype.map later cannot change what goes over the wire.
//
// callHost(text) sends one database call frame with `text` as its body and returns the body of
// the response frame; sendEvent(text) sends one job event frame and returns once it is
// acknowledged; writeError(text) writes one line to standard error.

namespace orvik::runner {

// The literal ends at the first closing parenthesis followed by js and a double quote, so the
// script must not hold that sequence. The outer parentheses make the function an expression whose
// value the engine can call. Inside, captured built-ins that are methods run through the captured
// Reflect.apply, as in apply(join, parts, ['']), because calling parts.join would look the method
// up on a prototype the plugin can change. For the same reason lists grow by writing to
// parts[parts.length] rather than by push. Keep to this pattern when adding code that runs after
// the plugin has loaded.
inline constexpr char enginePrelude[] = R"js((function (callHost, sendEvent, writeError) {
'use strict';
const stringify = JSON.stringify;
const parse = JSON.parse;
const freeze = Object.freeze;
const isArray = Array.isArray;
const isView = ArrayBuffer.isView;
const ArrayBufferType = ArrayBuffer;
const Bytes = Uint8Array;
const BigIntOf = BigInt;
const StringOf = String;
const NumberOf = Number;
const isFinite = Number.isFinite;
const isSafeInteger = Number.isSafeInteger;
const is = Object.is;
const fromCharCode = String.fromCharCode;
const apply = Reflect.apply;
const charCodeAt = String.prototype.charCodeAt;
const join = Array.prototype.join;
const slice = String.prototype.slice;
const exec = RegExp.prototype.exec;
const hasOwn = Object.prototype.hasOwnProperty;
const keysOf = Object.keys;
const smallestInteger = -(2n ** 63n);
const largestInteger = 2n ** 63n - 1n;

const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const alphabetIndex = new Bytes(128).fill(255);
for (let i = 0; i < 64; ++i)
    alphabetIndex[apply(charCodeAt, alphabet, [i])] = i;

function encodeBase64(bytes) {
    const parts = [];
    let chunk = '';
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
        const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        chunk += alphabet[(n >> 18) & 63] + alphabet[(n >> 12) & 63] + alphabet[(n >> 6) & 63] + alphabet[n & 63];
        if (chunk.length >= 8192) {
            parts[parts.length] = chunk;
            chunk = '';
        }
    }
    const rest = bytes.length - i;
    if (rest === 1) {
        const n = bytes[i] << 16;
        chunk += alphabet[(n >> 18) & 63] + alphabet[(n >> 12) & 63] + '==';
    } else if (rest === 2) {
        const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        chunk += alphabet[(n >> 18) & 63] + alphabet[(n >> 12) & 63] + alphabet[(n >> 6) & 63] + '=';
    }
    parts[parts.length] = chunk;
    return apply(join, parts, ['']);
}

function decodeBase64(text) {
    text = StringOf(text);
    if (text.length % 4 !== 0)
        throw new TypeError('Invalid base64 text.');
    let padding = 0;
    if (text.length > 0 && text[text.length - 1] === '=')
        padding = text[text.length - 2] === '=' ? 2 : 1;
    const bytes = new Bytes(text.length / 4 * 3 - padding);
    let at = 0;
    for (let i = 0; i < text.length; i += 4) {
        let n = 0;
        for (let j = 0; j < 4; ++j) {
            const code = apply(charCodeAt, text, [i + j]);
            let digit = code < 128 ? alphabetIndex[code] : 255;
            if (code === 61 && i + j >= text.length - padding)
                digit = 0;
            if (digit === 255)
                throw new TypeError('Invalid base64 text.');
            n = (n << 6) | digit;
        }
        bytes[at++] = (n >> 16) & 255;
        if (at < bytes.length) bytes[at++] = (n >> 8) & 255;
        if (at < bytes.length) bytes[at++] = n & 255;
    }
    return bytes;
}

// Texts shown to people: lone surrogates, which UTF-8 cannot carry, become U+FFFD. Anything else
// holding one is refused, since a value must never change on its way.
const replacement = '\uFFFD';

function isHigh(code) { return code >= 0xD800 && code <= 0xDBFF; }
function isLow(code) { return code >= 0xDC00 && code <= 0xDFFF; }

const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function shown(text) {
    if (apply(exec, loneSurrogate, [text]) === null)
        return text;
    const parts = [];
    let start = 0;
    for (let i = 0; i < text.length; ++i) {
        const code = apply(charCodeAt, text, [i]);
        if (isHigh(code) && i + 1 < text.length && isLow(apply(charCodeAt, text, [i + 1]))) {
            ++i;
        } else if (isHigh(code) || isLow(code)) {
            parts[parts.length] = apply(slice, text, [start, i]);
            parts[parts.length] = replacement;
            start = i + 1;
        }
    }
    if (start === 0)
        return text;
    parts[parts.length] = apply(slice, text, [start]);
    return apply(join, parts, ['']);
}

// JSON.stringify writes a lone surrogate, and nothing else, as an escape \ud800 to \udfff; an
// escaped backslash before "ud8.." is no escape, hence the count of backslashes.
const loneSurrogateEscape = /(?:^|[^\\])(?:\\\\)*\\ud[89a-f]/;
function holdsLoneSurrogate(json) { return apply(exec, loneSurrogateEscape, [json]) !== null; }

// UTF-8 bytes of a text without lone surrogates.
function utf8Length(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; ++i) {
        const code = apply(charCodeAt, text, [i]);
        if (code < 0x80) bytes += 1;
        else if (code < 0x800) bytes += 2;
        else if (isHigh(code)) { bytes += 4; ++i; }
        else bytes += 3;
    }
    return bytes;
}

function integer(value) {
    let n;
    if (typeof value === 'bigint') {
        n = value;
    } else if (typeof value === 'number') {
        if (!isSafeInteger(value))
            throw new RangeError('orvik.integer needs a whole number up to 2^53 - 1; pass a BigInt for larger ones.');
        n = BigIntOf(value);
    } else if (typeof value === 'string' && /^[+-]?[0-9]+$/.test(value)) {
        n = BigIntOf(value);
    } else {
        throw new TypeError('orvik.integer needs a BigInt, a whole number or a decimal text.');
    }
    if (n < smallestInteger || n > largestInteger)
        throw new RangeError('Integer is outside the signed 64-bit range.');
    return freeze({ type: 'integer', value: StringOf(n) });
}

function real(value) {
    const n = NumberOf(value);
    if (!isFinite(n))
        throw new RangeError('Real values must be finite numbers.');
    let written = is(n, -0) ? '-0' : StringOf(n);
    if (/^-?[0-9]+$/.test(written))
        written += '.0';
    return freeze({ type: 'real', value: written });
}

function text(value) {
    return freeze({ type: 'text', value: StringOf(value) });
}

function bytesOf(value) {
    if (value instanceof ArrayBufferType)
        return new Bytes(value);
    if (isView(value))
        return new Bytes(value.buffer, value.byteOffset, value.byteLength);
    return undefined;
}

function blob(value) {
    const bytes = bytesOf(value);
    if (bytes === undefined)
        throw new TypeError('orvik.blob needs a Uint8Array, another typed array or an ArrayBuffer.');
    return freeze({ type: 'blob', value: encodeBase64(bytes) });
}

const nullValue = freeze({ type: 'null' });

function toValue(value) {
    if (value === null || value === undefined)
        return nullValue;
    switch (typeof value) {
    case 'bigint': return integer(value);
    case 'number': return real(value);
    case 'boolean': return integer(value ? 1n : 0n);
    case 'string': return text(value);
    }
    const bytes = bytesOf(value);
    if (bytes !== undefined)
        return freeze({ type: 'blob', value: encodeBase64(bytes) });
    if (typeof value === 'object' && typeof value.type === 'string') {
        if (value.value === undefined || value.value === null)
            return freeze({ type: value.type });
        return freeze({ type: value.type, value: StringOf(value.value) });
    }
    throw new TypeError('A database value must be a BigInt, number, string, boolean, null, Uint8Array or typed value.');
}

function fromValue(value) {
    if (value === null || typeof value !== 'object' || typeof value.type !== 'string')
        throw new TypeError('orvik.fromValue needs a typed value.');
    switch (value.type) {
    case 'null': return null;
    case 'integer': return BigIntOf(value.value);
    case 'real': return NumberOf(value.value);
    case 'text': return StringOf(value.value);
    case 'blob':
    case 'textBytes': return decodeBase64(value.value);
    }
    throw new TypeError('Unknown typed value: ' + value.type + '.');
}

function rows(result) {
    const plain = [];
    for (const row of result.rows) {
        const values = [];
        for (const cell of row)
            values[values.length] = fromValue(cell);
        plain[plain.length] = values;
    }
    return plain;
}

function valuesOf(parameters) {
    if (parameters === undefined || parameters === null)
        return [];
    if (!isArray(parameters))
        throw new TypeError('Parameters must be an array.');
    const values = [];
    for (const parameter of parameters)
        values[values.length] = toValue(parameter);
    return values;
}

function call(body) {
    const json = stringify(body);
    if (holdsLoneSurrogate(json))
        throw new TypeError('A database call holds text with a lone surrogate.');
    const answer = parse(callHost(json));
    if (answer !== null && typeof answer === 'object') {
        if (answer.error !== undefined && answer.error !== null)
            throw new Error(StringOf(answer.error));
        if (answer.result !== undefined && answer.result !== null)
            return answer.result;
    }
    throw new Error('The application answered a database call with neither a result nor an error.');
}

function requireText(value, what) {
    if (typeof value !== 'string')
        throw new TypeError(what + ' must be a string.');
    return value;
}

function cursorCall(method, cursor) {
    const body = { method };
    if (cursor !== undefined && cursor !== null)
        body.key = requireText(cursor, 'The event cursor');
    return call(body);
}

function query(sql, parameters) {
    const body = { method: 'query', sql: requireText(sql, 'The SQL') };
    if (parameters !== undefined && parameters !== null)
        body.parameters = valuesOf(parameters);
    return call(body);
}

function tableSchema(name, aspect) {
    return call({
        method: 'tableSchema',
        sql: requireText(name, 'The table name'),
        parameters: [text(aspect === undefined ? 'columns' : aspect)],
    });
}

function schema() {
    return call({ method: 'schema' });
}

function transaction(statements) {
    if (!isArray(statements))
        throw new TypeError('orvik.transaction needs an array of statements.');
    const written = [];
    for (const statement of statements) {
        if (statement === null || typeof statement !== 'object')
            throw new TypeError('Each statement must be an object with sql, parameters and expectedChanges.');
        written[written.length] = {
            sql: requireText(statement.sql, 'A statement\'s SQL'),
            parameters: valuesOf(statement.parameters),
            expectedChanges: NumberOf(statement.expectedChanges === undefined ? 0 : statement.expectedChanges),
        };
    }
    return call({ method: 'transaction', statements: written });
}

function changes(cursor) { return cursorCall('changes', cursor); }
function onChange(cursor) { return cursorCall('onChange', cursor); }

function storedValue(result) {
    if (result.rows === undefined || result.rows.length === 0)
        return undefined;
    return parse(result.rows[0][0].value);
}

const storage = freeze({
    get(key) {
        return storedValue(call({ method: 'storage.get', key: requireText(key, 'The storage key') }));
    },
    set(key, value) {
        const json = stringify(value);
        if (json === undefined)
            throw new TypeError('orvik.storage.set needs a value that JSON can hold.');
        call({ method: 'storage.set', key: requireText(key, 'The storage key'), json });
    },
    remove(key) {
        call({ method: 'storage.remove', key: requireText(key, 'The storage key') });
    },
});

// Which events the application takes in this run, from the request's run keys: log lines in
// command, job and inspector runs, progress only in job and inspector runs. A refused event would
// end the run, so it is refused here first, as an error the plugin can catch.
let logsTaken = false;
let progressTaken = false;
const logMessageBytes = 1024;

function begin(request) {
    const names = (key) => apply(hasOwn, request, [key]) && typeof request[key] === 'string';
    progressTaken = names('job') || names('inspector');
    logsTaken = progressTaken || names('command');
}

function log(level, message) {
    if (!logsTaken)
        throw new TypeError('orvik.log works only in command, job and inspector runs.');
    if (level !== 'info' && level !== 'warning' && level !== 'error')
        throw new TypeError('The log level must be "info", "warning" or "error".');
    // Every UTF-16 unit takes at least one byte: a longer text is refused before it is looked at.
    const said = StringOf(message);
    const text = said.length > logMessageBytes ? '' : shown(said);
    const bytes = utf8Length(text);
    if (bytes < 1 || bytes > logMessageBytes)
        throw new TypeError('orvik.log needs a message of 1 to ' + logMessageBytes + ' bytes.');
    sendEvent(stringify({ kind: 'log', level, message: text }));
}

function progress(completed, total) {
    if (!progressTaken)
        throw new TypeError('orvik.progress works only in job and inspector runs.');
    if (!isSafeInteger(completed) || !isSafeInteger(total))
        throw new TypeError('orvik.progress needs two whole numbers.');
    sendEvent(stringify({ kind: 'progress', completed, total }));
}

const orvik = freeze({
    query, tableSchema, schema, transaction, changes, onChange, storage, log, progress,
    integer, real, text, blob, null: nullValue, value: toValue, fromValue, rows,
});

function describe(value) {
    if (typeof value === 'string')
        return value;
    try {
        if (value !== null && typeof value === 'object' && !(value instanceof Error)) {
            const json = stringify(value, (key, item) => typeof item === 'bigint' ? StringOf(item) + 'n' : item);
            if (json !== undefined)
                return json;
        }
        return StringOf(value);
    } catch (error) {
        return '[value]';
    }
}

function writer(label) {
    return function (...values) {
        const parts = [];
        for (const value of values)
            parts[parts.length] = describe(value);
        writeError(label + apply(join, parts, [' ']));
    };
}

const console = freeze({
    log: writer(''), info: writer('info: '), warn: writer('warning: '), error: writer('error: '),
});

// The reply's JSON; the engine sends a reply with an error itself. Texts shown to people are
// mended, values with a lone surrogate refused.
const shownKeys = freeze({ title: 1, text: 1, label: 1, description: 1, actionTitle: 1, message: 1, error: 1 });

function refuseLoneSurrogate(text) {
    if (shown(text) !== text)
        throw new TypeError('The plugin\'s result holds a value with a lone surrogate.');
    return text;
}

// Mends the texts of a parsed reply: a string under one of shownKeys, and a key or string inside a
// "metadata" object, are shown; every other string, and every other key, is a value.
function mended(value, shownText, inMetadata) {
    if (typeof value === 'string')
        return shownText ? shown(value) : refuseLoneSurrogate(value);
    if (value === null || typeof value !== 'object')
        return value;
    if (isArray(value)) {
        const items = [];
        for (let i = 0; i < value.length; ++i)
            items[i] = mended(value[i], false, false);
        return items;
    }
    const object = {};
    const keys = keysOf(value);
    for (let i = 0; i < keys.length; ++i) {
        const key = keys[i];
        const isShown = inMetadata || (apply(hasOwn, shownKeys, [key]) && typeof value[key] === 'string');
        object[inMetadata ? shown(key) : refuseLoneSurrogate(key)] = mended(value[key], isShown, key === 'metadata');
    }
    return object;
}

function replyText(result) {
    const json = stringify(result);
    if (typeof json !== 'string' || !holdsLoneSurrogate(json))
        return json;
    return stringify(mended(parse(json), false, false));
}

return { orvik, console, begin, replyText };
}))js";

} // namespace orvik::runner
