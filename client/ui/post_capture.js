// Injected into every page before the page's own scripts: holds each POST the page makes (form
// submissions, form.submit(), XMLHttpRequest, fetch), hands method, URL and body to the client
// through the web channel, and sends it on or drops it on the client's answer. The body the
// client is given is byte for byte the body that is sent. qwebchannel.js is placed before this
// text inside the same function, so its QWebChannel stays out of the page's global scope.
  if (window.__velmoraPostCapture)
    return;
  Object.defineProperty(window, '__velmoraPostCapture', { value: true });

  var nativeSubmit = HTMLFormElement.prototype.submit;
  var nativeOpen = XMLHttpRequest.prototype.open;
  var nativeSend = XMLHttpRequest.prototype.send;
  var nativeSetHeader = XMLHttpRequest.prototype.setRequestHeader;
  var nativeFetch = window.fetch;
  var nativePreventDefault = Event.prototype.preventDefault;

  var capture = null;
  var waiting = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    capture = channel.objects.velmoraPostCapture;
    var queued = waiting;
    waiting = [];
    queued.forEach(function (call) { call(); });
  });

  // bytes: a string of one character per byte.
  function ask(method, url, bytes, go, stop) {
    var call = function () {
      capture.check(method, url, bytes, function (ok) {
        if (ok)
          go();
        else if (stop)
          stop();
      });
    };
    if (capture)
      call();
    else
      waiting.push(call);
  }

  function binary(u8) {
    var s = '';
    for (var i = 0; i < u8.length; i += 8192)
      s += String.fromCharCode.apply(null, u8.subarray(i, i + 8192));
    return s;
  }
  function utf8(text) { return binary(new TextEncoder().encode(text)); }
  function absolute(url) { return new URL(url, document.baseURI).href.replace(/#.*$/, ''); }

  // ---- Forms ----
  function override(form, submitter, attribute, property) {
    return (submitter && submitter.hasAttribute(attribute)) ? submitter[property] : form[property];
  }
  function formMethod(form, submitter) {
    return String(override(form, submitter, 'formmethod', 'method')).toUpperCase();
  }
  function crlf(s) { return s.replace(/\r\n|\r|\n/g, '\r\n'); }
  function encode(s) {
    return encodeURIComponent(s).replace(/%20/g, '+').replace(/[!'()~]/g, function (c) {
      return '%' + c.charCodeAt(0).toString(16).toUpperCase();
    });
  }
  // The submitter's name and value join the form data at the submitter's place.
  function withSubmitter(form, submitter, work) {
    var extra = null;
    if (submitter && submitter.name && submitter.type !== 'image' && submitter.parentNode) {
      extra = document.createElement('input');
      extra.type = 'hidden';
      extra.name = submitter.name;
      extra.value = submitter.value;
      if (submitter.form === form && submitter.hasAttribute('form') && form.id)
        extra.setAttribute('form', form.id);
      submitter.parentNode.insertBefore(extra, submitter);
    }
    try {
      return work();
    } finally {
      if (extra)
        extra.remove();
    }
  }
  function formBody(form, submitter) {
    return withSubmitter(form, submitter, function () {
      var enctype = String(override(form, submitter, 'formenctype', 'enctype')).toLowerCase();
      var fields = [];
      new FormData(form).forEach(function (value, name) {
        fields.push([crlf(name), crlf(typeof value === 'string' ? value : value.name)]);
      });
      if (enctype === 'text/plain')
        return utf8(fields.map(function (f) { return f[0] + '=' + f[1] + '\r\n'; }).join(''));
      // Multipart bodies carry a boundary only the engine knows; the client sees their fields
      // URL-encoded.
      return fields.map(function (f) { return encode(f[0]) + '=' + encode(f[1]); }).join('&');
    });
  }
  function sendForm(form, submitter, attempt) {
    var url = absolute(override(form, submitter, 'formaction', 'action'));
    var body = formBody(form, submitter);
    ask('POST', url, body, function () {
      // The page may have changed a field while the client looked: the changed body is asked
      // about again, so what is sent is always what the client saw.
      if (formBody(form, submitter) !== body) {
        if (attempt < 3)
          sendForm(form, submitter, attempt + 1);
        return;
      }
      withSubmitter(form, submitter, function () {
        var saved = [];
        [['formaction', 'action'], ['formmethod', 'method'], ['formenctype', 'enctype'],
         ['formtarget', 'target']].forEach(function (a) {
          if (submitter && submitter.hasAttribute(a[0])) {
            saved.push([a[1], form.getAttribute(a[1])]);
            form.setAttribute(a[1], submitter.getAttribute(a[0]));
          }
        });
        try {
          nativeSubmit.call(form);
        } finally {
          saved.forEach(function (s) {
            if (s[1] === null)
              form.removeAttribute(s[0]);
            else
              form.setAttribute(s[0], s[1]);
          });
        }
      });
    });
  }

  // Capture phase on the window: before any handler of the page. The default is held at once;
  // the page's own wish to cancel (preventDefault, returnValue, "return false") is recorded and
  // honoured once the event has run through.
  window.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement))
      return;
    var submitter = ev.submitter || null;
    if (formMethod(form, submitter) !== 'POST')
      return;
    var prevented = ev.defaultPrevented;
    Object.defineProperty(ev, 'preventDefault', { value: function () { prevented = true; } });
    Object.defineProperty(ev, 'defaultPrevented', { get: function () { return prevented; } });
    Object.defineProperty(ev, 'returnValue', {
      get: function () { return !prevented; },
      set: function (v) { if (v === false) prevented = true; }
    });
    var handler = form.onsubmit;
    if (typeof handler === 'function') {
      form.onsubmit = function (e) {
        var result = handler.call(this, e);
        if (result === false)
          prevented = true;
        return result;
      };
    }
    nativePreventDefault.call(ev);
    setTimeout(function () {
      if (typeof handler === 'function')
        form.onsubmit = handler;
      if (!prevented)
        sendForm(form, submitter, 0);
    }, 0);
  }, true);

  HTMLFormElement.prototype.submit = function () {
    if (formMethod(this, null) !== 'POST')
      return nativeSubmit.call(this);
    sendForm(this, null, 0);
  };

  // ---- XMLHttpRequest ----
  // The body as the engine would encode it, through a Request of the same body: its bytes and
  // the content type it implies (a form-data body gets its boundary there).
  function encodedBody(body) {
    if (body === undefined || body === null)
      return Promise.resolve({ bytes: new Uint8Array(0), type: null });
    if (typeof Document !== 'undefined' && body instanceof Document) {
      var html = body instanceof HTMLDocument;
      body = html ? body.documentElement.outerHTML : new XMLSerializer().serializeToString(body);
      return Promise.resolve({ bytes: new TextEncoder().encode(body),
                               type: html ? 'text/html;charset=UTF-8' : 'application/xml;charset=UTF-8' });
    }
    var request = new Request(location.href, { method: 'POST', body: body });
    return request.arrayBuffer().then(function (buffer) {
      return { bytes: new Uint8Array(buffer), type: request.headers.get('content-type') };
    });
  }

  XMLHttpRequest.prototype.open = function (method, url) {
    this.__velmoraMethod = String(method).toUpperCase();
    this.__velmoraUrl = absolute(String(url));
    this.__velmoraSync = arguments.length > 2 && !arguments[2];
    this.__velmoraType = false;
    return nativeOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.setRequestHeader = function (name) {
    if (String(name).toLowerCase() === 'content-type')
      this.__velmoraType = true;
    return nativeSetHeader.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    var xhr = this;
    if (xhr.__velmoraMethod !== 'POST')
      return nativeSend.apply(xhr, arguments);
    // A synchronous request cannot wait for the client's answer: it fails as a network error.
    if (xhr.__velmoraSync)
      throw new DOMException('POST requests must be asynchronous', 'NetworkError');
    var fail = function () {
      xhr.dispatchEvent(new ProgressEvent('error'));
      xhr.dispatchEvent(new ProgressEvent('loadend'));
    };
    encodedBody(body).then(function (encoded) {
      ask('POST', xhr.__velmoraUrl, binary(encoded.bytes), function () {
        try {
          if (encoded.type && !xhr.__velmoraType)
            nativeSetHeader.call(xhr, 'Content-Type', encoded.type);
          nativeSend.call(xhr, encoded.bytes);
        } catch (e) {
          // Aborted by the page while the client looked.
        }
      }, fail);
    }, fail);
  };

  // ---- fetch ----
  window.fetch = function (input, init) {
    var request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return nativeFetch.apply(this, arguments);
    }
    if (request.method !== 'POST')
      return nativeFetch.apply(this, arguments);
    var self = this;
    return request.clone().arrayBuffer().then(function (buffer) {
      return new Promise(function (resolve, reject) {
        ask('POST', absolute(request.url), binary(new Uint8Array(buffer)), function () {
          resolve(nativeFetch.call(self, request));
        }, function () {
          reject(new TypeError('Failed to fetch'));
        });
      });
    });
  };
