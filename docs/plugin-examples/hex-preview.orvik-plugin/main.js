// A previewer: shows the first bytes of a cell in hexadecimal.
function main(request) {
    if (request.previewer === undefined)
        return { commands: [], previewers: [{ id: 'hex', title: 'Hexadecimal', storageTypes: ['text', 'blob'] }] };
    const input = request.preview;
    const bytes = input.base64 !== undefined
        ? orvik.fromValue({ type: 'blob', value: input.base64 })
        : orvik.fromValue(orvik.blob(new Uint8Array([...unescape(encodeURIComponent(input.text))].map(c => c.charCodeAt(0)))));
    const shown = Array.from(bytes.subarray(0, 256), b => b.toString(16).padStart(2, '0'));
    const lines = [];
    for (let i = 0; i < shown.length; i += 16)
        lines.push(shown.slice(i, i + 16).join(' '));
    return { output: { title: input.byteCount + ' bytes', text: lines.join('\n') } };
}
