// A throw-away certificate authority for tests, made with the openssl command
// at run time so that no private key ever sits in the repository.
//
//   const ca = await makeTestCa(dir, { name: 'seat' });
//   // ca = { caPath, caPem, caKeyPath, certPem, keyPem, certPath, keyPath }
//
// The server certificate is for 127.0.0.1 and localhost, P-256, signed by the
// CA and valid for a week. Files are written into `dir` with `name` as prefix,
// so several authorities can share one directory.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const serverExtensions = [
  'basicConstraints=critical,CA:FALSE',
  'keyUsage=critical,digitalSignature',
  'extendedKeyUsage=serverAuth',
  'subjectAltName=IP:127.0.0.1,DNS:localhost',
  'subjectKeyIdentifier=hash',
  'authorityKeyIdentifier=keyid',
].join('\n');

const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

export async function makeTestCa(dir, { name = 'test' } = {}) {
  await mkdir(dir, { recursive: true });
  const file = (suffix) => path.join(dir, `${name}-${suffix}`);
  const caKeyPath = file('ca.key');
  const caPath = file('ca.pem');
  const keyPath = file('server.key');
  const csrPath = file('server.csr');
  const certPath = file('server.pem');
  const extPath = file('server.ext');

  // A distinct subject per authority: two CAs of the same name would be taken
  // for one another when a verifier looks an issuer up by name.
  const tag = randomBytes(4).toString('hex');
  await run('openssl', ['req', '-x509', ...ecKey, '-keyout', caKeyPath, '-out', caPath,
    '-days', '7', '-subj', `/CN=${name} test CA ${tag}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', '-new', ...ecKey, '-keyout', keyPath, '-out', csrPath,
    '-subj', `/CN=${name} test server`]);
  await writeFile(extPath, serverExtensions + '\n');
  await run('openssl', ['x509', '-req', '-in', csrPath, '-CA', caPath, '-CAkey', caKeyPath,
    '-set_serial', `0x${randomBytes(16).toString('hex')}`, '-days', '7',
    '-extfile', extPath, '-out', certPath]);

  const [caPem, certPem, keyPem] = await Promise.all(
    [caPath, certPath, keyPath].map((p) => readFile(p, 'utf8')));
  return { caPath, caPem, caKeyPath, certPem, keyPem, certPath, keyPath };
}
