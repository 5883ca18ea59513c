// Signatures across implementations: Node's crypto against the program's.
//   node sig_interop.mjs sign <text as base64>              -> {"key":..., "sig":...}
//   node sig_interop.mjs verify <key> <sig> <text as base64> -> "valid" or "invalid"
// Keys are base64 DER SubjectPublicKeyInfo, signatures base64 DER ECDSA.
import { generateKeyPairSync, createPublicKey, sign, verify } from 'node:crypto';

const [mode, ...args] = process.argv.slice(2);
if (mode === 'sign') {
  const text = Buffer.from(args[0], 'base64');
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const key = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const sig = sign('sha256', text, privateKey).toString('base64');
  process.stdout.write(JSON.stringify({ key, sig }));
} else if (mode === 'verify') {
  const [key, sig, text] = args;
  const publicKey = createPublicKey({ key: Buffer.from(key, 'base64'), format: 'der', type: 'spki' });
  const ok = verify('sha256', Buffer.from(text, 'base64'), publicKey, Buffer.from(sig, 'base64'));
  process.stdout.write(ok ? 'valid' : 'invalid');
} else {
  process.stderr.write('usage: sign <text> | verify <key> <sig> <text>\n');
  process.exit(2);
}
