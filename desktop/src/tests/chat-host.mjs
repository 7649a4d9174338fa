// A fake host behind the chat and settings pages: the page's native API is
// faked, chat_connect hands out generations and sends "ready", and each
// request frame is answered by the test's operation table.
import { fakeNative, fire } from './harness.mjs';

export class HostError extends Error {
  constructor(code, msg) { super(msg); this.code = code; }
}

export async function fakeHost(page, { ops = {}, commands = {}, globals = {}, ready = true } = {}) {
  let gen = 0;
  const sent = [];
  const host = {
    ops, commands, sent, gen: () => gen,
    requests: (op) => sent.filter((f) => !op || f.op === op),
    frame: (frame, g = gen) => fire(page, 'chat-frame', { gen: g, frame }),
    event: (kind, body, extra = {}) => host.frame({ t: 'evt', kind, body, ...extra }),
  };
  host.calls = await fakeNative(page, async (command, args) => {
    if (command === 'chat_connect') {
      if (commands.chat_connect) return commands.chat_connect(args);
      const g = ++gen;
      if (ready) setTimeout(() => host.frame({ t: 'ready', protocol: 7 }, g).catch(() => {}), 0);
      return g;
    }
    if (command === 'chat_send') {
      const frame = args.frame;
      sent.push(frame);
      const handler = ops[frame.op];
      Promise.resolve()
        .then(() => (handler === undefined ? Promise.reject(new HostError('unknown_op', 'unknown op: ' + frame.op)) : typeof handler === 'function' ? handler(frame.body, frame) : handler))
        .then((body) => ({ t: 'res', id: frame.id, ok: true, body: body === undefined ? {} : body }),
          (e) => ({ t: 'res', id: frame.id, ok: false, err: { code: e.code, msg: e.message } }))
        .then((res) => host.frame(res, args.gen))
        .catch(() => {});
      return null;
    }
    if (commands[command]) return commands[command](args);
    return null;
  }, { globals });
  return host;
}

export const deferred = () => {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
};
