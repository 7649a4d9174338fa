// File transfers over the bridge, without page elements: limits and texts,
// a chunked upload that resumes from what the host has and retries across
// reconnects, and a chunked read of a file the agent holds.
(function (root) {
  'use strict';
  var LIMITS = Object.freeze({ maxBytes: 104857600, chunkBytes: 524288, maxPerMessage: 10 });

  var MIME = {
    pdf: 'application/pdf', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif',
    webp: 'image/webp', heic: 'image/heic', heif: 'image/heif', txt: 'text/plain', zip: 'application/zip',
    mov: 'video/quicktime', mp4: 'video/mp4', mp3: 'audio/mpeg', md: 'text/markdown', csv: 'text/csv',
    json: 'application/json', html: 'text/html', rtf: 'application/rtf',
    docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', doc: 'application/msword',
    xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', xls: 'application/vnd.ms-excel',
    pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation', m4a: 'audio/mp4'
  };

  function mimeOf(name) {
    var n = String(name || '');
    var dot = n.lastIndexOf('.');
    var ext = (dot >= 0 ? n.slice(dot + 1) : n).toLowerCase();
    return Object.prototype.hasOwnProperty.call(MIME, ext) ? MIME[ext] : 'application/octet-stream';
  }
  function isImage(mime) { return String(mime || '').indexOf('image/') === 0; }

  function tooLargeText(name, size) {
    return name + ' is ' + Math.round(size / 1048576) + ' MB. Zelk takes files up to 100 MB.';
  }
  function refuse(source) {
    if (source.size > LIMITS.maxBytes) return tooLargeText(source.name, source.size);
    if (!(source.size > 0)) return source.name + ' is empty.';
    return null;
  }
  function humanSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + ' KB';
    var m = n / 1048576;
    return (m < 10 ? m.toFixed(1) : String(Math.round(m))) + ' MB';
  }

  function transient(err) {
    if (!err || err.code === undefined || err.code === null || err.code === '') return true;
    if (['unavailable', 'internal', 'busy', 'rate_limited'].indexOf(err.code) >= 0) return true;
    return /not connected/i.test(String(err.message || ''));
  }

  function fail(message, code) {
    var e = new Error(message);
    if (code) e.code = code;
    return e;
  }

  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return root.btoa(parts.join(''));
  }
  function fromBase64(text) {
    var s = root.atob(String(text || ''));
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function hex(buffer) {
    return Array.prototype.map.call(new Uint8Array(buffer), function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  }

  // An upload source over a browser file (drop, paste, picker).
  function blobSource(file) {
    var type = file.type || '';
    var name = file.name;
    if (!name) name = (isImage(type) ? 'Pasted image' : 'Pasted file') + (type === 'image/png' ? '.png' : '');
    var mime = type || mimeOf(name);
    return {
      name: name,
      size: file.size,
      mime: mime,
      sha256: function () { return file.arrayBuffer().then(function (b) { return root.crypto.subtle.digest('SHA-256', b); }).then(hex); },
      read: function (offset, length) { return file.slice(offset, offset + length).arrayBuffer().then(function (b) { return new Uint8Array(b); }); },
      preview: isImage(mime) ? file : null
    };
  }

  function fromDataTransfer(dt) {
    var files = [], skipped = [];
    var items = dt && dt.items ? Array.prototype.slice.call(dt.items) : [];
    items.forEach(function (item) {
      if (item.kind !== 'file') return;
      var entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      var file = item.getAsFile();
      if (entry && entry.isDirectory) skipped.push(entry.name || (file && file.name) || '');
      else if (file) files.push(file);
    });
    if (!files.length && !skipped.length && dt && dt.files) files = Array.prototype.slice.call(dt.files);
    return { files: files, skipped: skipped };
  }
  function hasFiles(dt) {
    return !!(dt && dt.types && Array.prototype.indexOf.call(dt.types, 'Files') >= 0);
  }

  function defaultSleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  // options: rpc, conv, source, onProgress(phase, fraction), waitOnline(),
  // cancelled(), retries (6), sha256 (a known digest), sleep (for tests).
  async function upload(o) {
    var source = o.source;
    var rpc = o.rpc;
    var retries = o.retries === undefined ? 6 : o.retries;
    var progress = o.onProgress || function () {};
    var waitOnline = o.waitOnline || function () { return Promise.resolve(); };
    var cancelled = o.cancelled || function () { return false; };
    var sleep = o.sleep || defaultSleep;
    var refusal = refuse(source);
    if (refusal) throw fail(refusal, 'too_large');

    progress('hashing', 0);
    var digest = o.sha256 || await source.sha256();
    var begin = function () {
      return rpc('file.upload.begin', { conv: o.conv, name: source.name, size: source.size, sha256: digest, mime: source.mime });
    };
    var tries = 0;
    var state;
    for (;;) {
      try { state = await begin(); break; } catch (e) {
        if (!transient(e)) throw e;
        tries++;
        if (tries > retries) throw e;
        await waitOnline();
      }
    }

    var restartedOnChecksum = false;
    for (;;) {
      try {
        if (state && state.file) { progress('done', 1); return state.file; }
        var chunk = Math.min(LIMITS.chunkBytes, state && state.chunkBytes > 0 ? state.chunkBytes : LIMITS.chunkBytes);
        var pos = state && typeof state.received === 'number' ? state.received : 0;
        while (pos < source.size) {
          if (cancelled()) {
            await rpc('file.upload.cancel', { upload: state.upload }).catch(function () {});
            throw fail('cancelled', 'cancelled');
          }
          progress('uploading', pos / source.size);
          var bytes = await source.read(pos, Math.min(chunk, source.size - pos));
          var answer = await rpc('file.upload.chunk', { upload: state.upload, offset: pos, data: toBase64(bytes) });
          pos = answer.received;
        }
        var done = await rpc('file.upload.finish', { upload: state.upload });
        progress('done', 1);
        return done.file;
      } catch (e) {
        if (e.code === 'cancelled') throw e;
        if (cancelled()) throw fail('cancelled', 'cancelled');
        if (e.code === 'bad_request' && /checksum/i.test(String(e.message)) && !restartedOnChecksum) {
          restartedOnChecksum = true;
          state = await begin();
          continue;
        }
        if (e.code === 'conflict') { state = await begin(); continue; }
        if (!transient(e)) throw e;
        tries++;
        if (tries > retries) throw e;
        await waitOnline();
        await sleep(Math.min(4000, 150 * Math.pow(2, tries)));
        state = await begin();
      }
    }
  }

  // options: rpc, file (reference with id and size), onProgress(fraction), signal.
  async function download(o) {
    var file = o.file;
    var size = file.size;
    var progress = o.onProgress || function () {};
    var check = function () { if (o.signal && o.signal.aborted) throw fail('cancelled', 'cancelled'); };
    var incomplete = function () { return fail("Couldn't read the complete file."); };
    var offset = 0;
    var chunks = [];
    for (;;) {
      check();
      var answer = await o.rpc('file.read', { file: file.id, offset: offset, length: LIMITS.chunkBytes });
      check();
      var bytes = fromBase64(answer && answer.data);
      if (!answer || answer.offset !== offset || answer.size !== size || bytes.length < 1 || offset + bytes.length > size) throw incomplete();
      chunks.push(bytes);
      offset += bytes.length;
      progress(offset / size);
      if (answer.eof) {
        if (offset !== size) throw incomplete();
        return chunks;
      }
    }
  }

  root.ZelkFiles = {
    LIMITS: LIMITS, tooLargeText: tooLargeText, refuse: refuse, humanSize: humanSize, mimeOf: mimeOf, isImage: isImage,
    blobSource: blobSource, fromDataTransfer: fromDataTransfer, hasFiles: hasFiles, upload: upload, download: download,
    toBase64: toBase64, fromBase64: fromBase64, transient: transient
  };
})(typeof window !== 'undefined' ? window : globalThis);
