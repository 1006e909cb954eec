/* velk-bridge.js: the key manager's scripting objects for web pages.
 *
 *   const velk = await VelkBridge.connect();
 *   const cert = await velk.create("Tessmoor.VELKCertificate");
 *   await cert.SomeMethod(arg);          // methods return Promises
 *   const v = await cert.SomeProperty;   // so do property gets
 *   await cert.put_SomeProperty(x);      // property puts
 *   await cert.release();
 *   velk.close();
 *
 * Interface-pointer parameters take proxies; a handler is a JavaScript
 * function (the same function is the same handler). A failed call rejects
 * with a VelkError carrying the HRESULT in "hr" and a "message".
 */
(function (global) {
  'use strict';

  class VelkError extends Error {
    constructor(hr, message) {
      super(message);
      this.name = 'VelkError';
      this.hr = hr >>> 0;
    }
  }

  const E_FAIL = 0x80004005;
  const HANDLE = Symbol('velk.handle');
  const here = (typeof document !== 'undefined' && document.currentScript && document.currentScript.src)
    ? new URL(document.currentScript.src) : null;

  class Connection {
    constructor(socket) {
      this.socket = socket;
      this.nextId = 1;
      this.pending = new Map();   // request id -> {resolve, reject}
      this.handlers = new Map();  // function -> Promise of its handle
      this.functions = new Map(); // handle -> function
      this.interfaces = new Map();
      this.closed = false;
      socket.onmessage = (event) => this.onFrame(event.data);
      socket.onclose = () => this.onClose();
    }

    request(body) {
      if (this.closed) return Promise.reject(new VelkError(E_FAIL, 'the connection is closed'));
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.pending.set(id, { resolve, reject });
        this.socket.send(JSON.stringify(Object.assign({ id }, body)));
      });
    }

    onFrame(text) {
      let frame;
      try { frame = JSON.parse(text); } catch (e) { return; }
      if (frame.event !== undefined) {
        const fn = this.functions.get(frame.event);
        if (fn) fn.apply(null, (frame.args || []).map((v) => this.fromWire(v)));
        return;
      }
      const waiting = this.pending.get(frame.id);
      if (!waiting) return;
      this.pending.delete(frame.id);
      if (frame.error) {
        waiting.reject(new VelkError(frame.error.hr, frame.error.message));
      } else {
        waiting.resolve(frame);
      }
    }

    onClose() {
      this.closed = true;
      for (const waiting of this.pending.values()) {
        waiting.reject(new VelkError(E_FAIL, 'the connection is closed'));
      }
      this.pending.clear();
    }

    async toWire(value) {
      if (value === undefined || value === null) return null;
      if (typeof value === 'function') {
        if (!this.handlers.has(value)) {
          const made = this.request({ op: 'handler' }).then((frame) => {
            this.functions.set(frame.result.handler, value);
            return frame.result.handler;
          });
          this.handlers.set(value, made);
        }
        return { handler: await this.handlers.get(value) };
      }
      if (typeof value === 'object' && value[HANDLE] !== undefined) return { object: value[HANDLE] };
      if (typeof value === 'number' || typeof value === 'string' || typeof value === 'boolean') return value;
      throw new VelkError(0x80020005, 'an argument of a type the objects do not take');
    }

    fromWire(value) {
      if (value !== null && typeof value === 'object' && value.object !== undefined) {
        return this.proxy(value.object, value.interface);
      }
      return value;
    }

    async call(handle, dispid, kind, args) {
      const wire = [];
      for (const arg of args) wire.push(await this.toWire(arg));
      const frame = await this.request({ op: 'invoke', object: handle, dispid, kind, args: wire });
      const result = this.fromWire(frame.result === undefined ? null : frame.result);
      if (!frame.out) return result;
      const outs = frame.out.map((v) => this.fromWire(v));
      if (result === null && outs.length === 1) return outs[0];
      return { result, out: outs };
    }

    proxy(handle, interfaceName) {
      const spec = this.interfaces.get(interfaceName);
      const target = {};
      Object.defineProperty(target, HANDLE, { value: handle });
      target.release = () => this.request({ op: 'release', object: handle }).then(() => undefined);
      if (spec) {
        for (const member of spec.members) {
          const inputs = member.params.filter((p) => p.direction === 'in').length;
          if (member.kind === 'method') {
            target[member.name] = (...args) => this.call(handle, member.dispid, 'method', args);
          } else if (member.kind === 'propget' && inputs === 0) {
            Object.defineProperty(target, member.name, {
              enumerable: true,
              get: () => this.call(handle, member.dispid, 'get', []),
            });
          } else if (member.kind === 'propget') {
            target[member.name] = (...args) => this.call(handle, member.dispid, 'get', args);
          } else if (member.kind === 'propput') {
            target['put_' + member.name] = (...args) => this.call(handle, member.dispid, 'put', args)
              .then(() => undefined);
          }
        }
      }
      return Object.freeze(target);
    }

    async load() {
      const frame = await this.request({ op: 'typelib' });
      for (const spec of frame.result.interfaces) this.interfaces.set(spec.name, spec);
      this.typelib = frame.result;
    }
  }

  function defaultAddress() {
    if (here && (here.protocol === 'http:' || here.protocol === 'https:')) {
      return (here.protocol === 'https:' ? 'wss://' : 'ws://') + here.host + '/';
    }
    return 'ws://127.0.0.1:21113/';
  }

  async function connect(address) {
    const socket = new WebSocket(address || defaultAddress());
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new VelkError(E_FAIL, 'the key manager refused the connection'));
    });
    const connection = new Connection(socket);
    await connection.load();
    return Object.freeze({
      create: (progId) => connection.request({ op: 'create', progId })
        .then((frame) => connection.fromWire(frame.result)),
      typelib: () => connection.typelib,
      close: () => { connection.onClose(); socket.close(); },
    });
  }

  global.VelkBridge = Object.freeze({ connect, VelkError });
  global.VelkError = VelkError;
})(typeof window !== 'undefined' ? window : globalThis);
