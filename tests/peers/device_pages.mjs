// The person's side of a device sign-in at a real authorization server: a
// small browser that keeps cookies, follows redirects and submits the one form
// each page shows (the code's input and confirmation, the login, the consent),
// filling in the fields it is given, until a page shows no form.
//
//   const pages = await confirmDevice(link, { ca, fields: { login: 'ada', password: 'x' } });
//   pages: the final page's HTML last, for a test that looks for "Sign-in Success"
import https from 'node:https';

const MAX_STEPS = 20;

function request(url, { method = 'GET', body, cookies, ca }) {
  return new Promise((resolve, reject) => {
    const headers = {};
    const jar = [...cookies].map(([name, value]) => `${name}=${value}`).join('; ');
    if (jar) headers.cookie = jar;
    if (body !== undefined) {
      headers['content-type'] = 'application/x-www-form-urlencoded';
      headers['content-length'] = Buffer.byteLength(body);
    }
    const req = https.request(url, { method, headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function keepCookies(cookies, headers) {
  for (const line of headers['set-cookie'] ?? []) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    const name = pair.slice(0, at).trim();
    const value = pair.slice(at + 1).trim();
    if (/expires=Thu, 01 Jan 1970/i.test(line) || value === '') cookies.delete(name);
    else cookies.set(name, value);
  }
}

const unescapeHtml = (text) => text.replaceAll('&quot;', '"').replaceAll('&#39;', "'")
  .replaceAll('&lt;', '<').replaceAll('&gt;', '>').replaceAll('&amp;', '&');

const attribute = (tag, name) => {
  const match = new RegExp(`\\b${name}="([^"]*)"`, 'i').exec(tag);
  return match ? unescapeHtml(match[1]) : undefined;
};

// The page's first POST form: its action and its fields, as a browser sends them.
function firstForm(html, fields) {
  const match = /<form\b([^>]*)>([\s\S]*?)<\/form>/i.exec(html);
  if (!match || (attribute(match[1], 'method') ?? 'get').toLowerCase() !== 'post') return null;
  const form = new URLSearchParams();
  for (const [tag] of match[2].matchAll(/<input\b[^>]*>/gi)) {
    const name = attribute(tag, 'name');
    if (!name) continue;
    form.append(name, name in fields ? fields[name] : (attribute(tag, 'value') ?? ''));
  }
  return { action: attribute(match[1], 'action'), form };
}

export async function confirmDevice(link, { ca, fields = {} }) {
  const cookies = new Map();
  const pages = [];
  let next = { url: link, method: 'GET' };
  for (let step = 0; step < MAX_STEPS; step += 1) {
    const answer = await request(next.url, { ...next, cookies, ca });
    keepCookies(cookies, answer.headers);
    if (answer.status >= 300 && answer.status < 400 && answer.headers.location) {
      next = { url: new URL(answer.headers.location, next.url).href, method: 'GET' };
      continue;
    }
    pages.push(answer.text);
    if (answer.status !== 200) throw new Error(`${next.method} ${next.url}: HTTP ${answer.status}: ${answer.text}`);
    const form = firstForm(answer.text, fields);
    if (!form) return pages;
    next = { url: new URL(form.action ?? next.url, next.url).href, method: 'POST', body: form.form.toString() };
  }
  throw new Error(`the device pages did not end within ${MAX_STEPS} steps`);
}
