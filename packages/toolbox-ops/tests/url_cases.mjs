// The URL inputs Url::parse is checked against, with what node's URL parser
// makes of them.
//
//   node url_cases.mjs                 prints the table as JSON
//   node url_cases.mjs --check FILE    exits 1 when FILE no longer matches
//
// Rows with `idna: true` have a non-ASCII or punycode host: node maps or
// checks it, Url::parse refuses it on purpose.

import { readFileSync } from 'node:fs';

const inputs = [
  // ws, wss, http and https, with default and other ports
  'ws://example.com',
  'ws://example.com:80/',
  'ws://example.com:8080/path',
  'wss://example.com:443/socket',
  'wss://example.com:80/',
  'ws://example.com:443/',
  'http://example.com:80',
  'https://example.com:443/a',
  'https://example.com:8443/a?b#c',
  'ftp://example.com:21/x',
  'ftp://example.com:80/x',
  // case
  'WSS://EXAMPLE.COM/Path',
  'Http://Example.Com:8080/A/B',
  'wS://LocalHost:3000',
  // IPv6
  'ws://[::1]:8080/',
  'http://[2001:DB8:0:0:0:0:0:1]/',
  'http://[2001:db8:0:0:1:0:0:1]/',
  'http://[0:0:1:0:0:0:1:0]/',
  'http://[::ffff:192.168.0.1]/',
  'http://[0:0:0:0:0:0:0:0]/',
  'http://[1:2:3:4:5:6:7::]/',
  'http://[1:2:3:4:5:6::7]/',
  'http://[0001:02:3:4:5:6:7:8]:443/',
  'http://[1::2::3]/',
  'http://[::1/',
  'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1::2:3:4:5:6:7:8]/',
  'http://[::1.2.3.04]/',
  'http://[::1.2.3]/',
  'http://[12345::]/',
  'http://[::1]x/',
  'foo://[::1]:99/x',
  // IPv4 number forms
  'http://0x7f.1/',
  'http://127.1/',
  'http://2130706433/',
  'http://0177.0.0.1/',
  'http://1.2.3.4./',
  'http://0x/',
  'http://0xffffffff/',
  'http://256.1.1.1/',
  'http://1.2.3.4.5/',
  'http://4294967296/',
  'http://1.2.3.09/',
  'http://foo.1/',
  'http://1..2/',
  'http://1.2.3.a/',
  'foo://127.1/',
  // userinfo
  'https://user:pa ss@example.com/',
  'https://us@er:p:w@example.com/',
  'http://:pw@h/',
  'http://user:@h/',
  'http://@h/',
  'http://u;=[]|^:p%41 "@h/',
  'http://user@/',
  // query and fragment
  'http://h/p?q=a b&c="d"<>#frag ment<>"`',
  "http://h/p?q='x'#`f`{}",
  "foo://h/p?q='x'",
  'http://h/?#',
  'http://h?only',
  'wss://h/a?b?c\\d#d#e',
  // spaces, tabs and other controls
  '  http://example.com/  ',
  'ht\ttp://exa\nmple.com/pa\rth',
  '\u0000\u001fhttp://h/\u0001\u007f',
  'http://h/a b/c',
  'http://exa mple.com/',
  // backslashes
  'http:\\\\example.com\\a\\b',
  'ws:\\\\h\\x?y\\z#\\',
  'foo:\\\\bar',
  'foo://h\\x/y',
  'http:example.com/x',
  'http:////example.com///x',
  // percent-encodings and dot segments
  'http://h/%7e/%zz/%2e/x',
  'http://h/a/./b/../c/%2E%2e/d',
  'http://h/a/b/..',
  'http://h/..',
  'http://h/a/.%2e/b/%2e./c',
  'http://h/a/%2e%2e%2fb',
  'http://%65xample.COM/',
  'http://ex%2Fample.com/',
  'http://a%25b/',
  'http://h/é?é#é',
  'http://h/{}|^`<>[]',
  // ports
  'ws://h:/',
  'http://h:/x',
  'ws://h:0/',
  'http://h:0080/',
  'ws://h:65535/',
  'ws://h:65536/',
  'ws://h:99999999999999999999/',
  'ws://h:8a/',
  'ws://h:-1/',
  'ws://h:80:90/',
  'http://:80/',
  // no host
  'ws://',
  'https:',
  'http:///',
  'ws://?x',
  'wss://#f',
  // relative
  '/path',
  'example.com',
  '//example.com/',
  '',
  '1ws://h/',
  'ws//h',
  // forbidden and allowed host characters
  'http://a<b/',
  'http://a^b/',
  'http://a|b/',
  'http://a_b-c.d~!$&\'()*+,;=/',
  'http://a..b./',
  'http://./',
  // non-ASCII hosts
  { input: 'http://münchen.de/', idna: true },
  { input: 'wss://例え.jp/', idna: true },
  { input: 'http://%C3%A9.com/', idna: true },
  { input: 'http://EXAMPLE.ＣＯＭ/', idna: true },
  { input: 'http://xn--mnchen-3ya.de/', idna: true },
  'http://xn--a/',
  // other schemes
  'foo:bar',
  'mailto:Someone@Example.COM',
  'FOO://User@Host.Example:0080/P a t h?Q \'#F',
  'urn:isbn:0451450523',
  'foo:/.//p',
  'foo:/a/../b',
  'foo:/..',
  'foo:/a/..',
  'foo://h/./..?q',
  'foo://',
  'foo:',
  'foo:// bar',
  'foo://a^b/',
  'foo://h/a/%2e%2E/b',
  'foo://%41b/',
  'foo://h:/',
  'foo://user@:1/',
  'foo://:1/',
  'javascript:alert(1) ',
  'foo: a b ?q',
  'data:text/plain,hi there\u0001é',
  'git+ssh://git@example.com:22/repo.git',
  'a1+-.:x',
];

function row(entry) {
  const { input, idna } = typeof entry === 'string' ? { input: entry } : entry;
  const out = { input };
  try {
    out.href = new URL(input).href;
  } catch (e) {
    out.error = e.message;
  }
  if (idna) out.idna = true;
  return out;
}

const rows = inputs.map(row);
const text = '[\n' + rows.map((r) => '  ' + JSON.stringify(r)).join(',\n') + '\n]\n';

const i = process.argv.indexOf('--check');
if (i < 0) {
  process.stdout.write(text);
} else {
  const file = process.argv[i + 1];
  const committed = JSON.parse(readFileSync(file, 'utf8'));
  const key = (r) => JSON.stringify(r);
  const want = new Set(rows.map(key));
  const have = new Set(committed.map(key));
  const stale = committed.filter((r) => !want.has(key(r)));
  const fresh = rows.filter((r) => !have.has(key(r)));
  for (const r of stale) console.log('committed, no longer node\'s: ' + key(r));
  for (const r of fresh) console.log('node now gives:            ' + key(r));
  if (stale.length || fresh.length) {
    console.log(`${file} differs from node ${process.version}; regenerate it with: node ${process.argv[1]} > ${file}`);
    process.exit(1);
  }
  console.log(`${rows.length} URL cases match node ${process.version}`);
}
