// Which parts of an agent turn fold into its process bubble and which stay
// outside as the reply. The host and the phone app apply the same rule with
// the same constant, so keep the three in step.
(function (root) {
  'use strict';
  var LONGFORM_CHARS = 200;

  function isLongform(text) {
    var t = String(text || '').trim();
    return t.indexOf('\n') >= 0 || t.indexOf('\r') >= 0 || t.length >= LONGFORM_CHARS;
  }

  function folds(part, index, lastWork) {
    if (!part.done) return false;
    if (part.phase === 'progress') return true;
    if (part.phase === 'final') return false;
    return index < lastWork;
  }

  function textLength(part) { return String(part.text || '').trim().length; }

  // Moves steps[at] into outside, before the first entry with a greater index.
  function moveOut(steps, outside, at) {
    var entry = steps.splice(at, 1)[0];
    var i = 0;
    while (i < outside.length && outside[i].index < entry.index) i++;
    outside.splice(i, 0, entry);
  }

  function layout(parts, finished, stop) {
    parts = parts || [];
    var lastWork = -1;
    parts.forEach(function (p, i) { if (p.k === 'tool' || p.k === 'thinking') lastWork = i; });
    var steps = [], outside = [];
    parts.forEach(function (p, i) {
      var entry = { part: p, index: i };
      if (p.k === 'thinking' || p.k === 'tool') steps.push(entry);
      else if (p.k === 'text') (folds(p, i, lastWork) ? steps : outside).push(entry);
      else if (p.k === 'approval') { if (p.decision !== null && p.decision !== undefined) steps.push(entry); }
      else if (p.k === 'ask') { if (p.answer !== null && p.answer !== undefined) outside.push(entry); }
      else outside.push(entry);
    });

    // The answer rescue: a long text never sinks into the bubble unless a
    // comparable long text follows it outside.
    var answerAt = -1;
    for (var s = steps.length - 1; s >= 0; s--) {
      if (steps[s].part.k === 'text' && isLongform(steps[s].part.text)) { answerAt = s; break; }
    }
    if (answerAt >= 0) {
      var answer = steps[answerAt];
      var rival = outside.some(function (o) {
        return o.part.k === 'text' && o.index > answer.index && isLongform(o.part.text) && textLength(o.part) * 2 >= textLength(answer.part);
      });
      if (!rival) moveOut(steps, outside, answerAt);
    }

    if (finished && stop !== 'interrupted' && !outside.some(function (o) { return o.part.k === 'text'; })) {
      for (var t = steps.length - 1; t >= 0; t--) {
        if (steps[t].part.k === 'text') { moveOut(steps, outside, t); break; }
      }
    }
    var unwrap = function (e) { return e.part; };
    return { steps: steps.map(unwrap), outside: outside.map(unwrap) };
  }

  root.ZelkFold = { LONGFORM_CHARS: LONGFORM_CHARS, isLongform: isLongform, folds: folds, layout: layout };
})(typeof window !== 'undefined' ? window : globalThis);
