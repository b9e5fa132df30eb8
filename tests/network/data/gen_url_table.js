// Writes url_table.json: how the WHATWG URL parser (node's `new URL()`)
// reads each proxy-like address below. The URL parser test compares ours
// with it. Run: node tests/network/data/gen_url_table.js > tests/network/data/url_table.json
'use strict';

const inputs = [
  // hosts of http and https: case, percent-decoding, IDNA
  'http://proxy.example', 'http://PROXY.Example.COM:3128', 'https://proxy.example:443',
  'https://proxy.example:8443/', 'http://proxy.example:80', 'http://proxy.example:0080',
  'http://%70roxy.example', 'http://pro%78y.example', 'http://%25proxy', 'http://b%C3%BCcher.example',
  'http://bücher.example', 'http://BÜCHER.example', 'http://xn--bcher-kva.example', 'http://XN--BCHER-KVA.example',
  'http://xn--a.example', 'http://faß.example', 'http://例え.テスト', 'http://ｅｘａｍｐｌｅ．ｃｏｍ',
  'http://a\u200Db.example', 'http://-leading.example', 'http://trailing-.example', 'http://ab--cd.example',
  'http://a..b', 'http://a.b.', 'http://.', 'http://a_b.example', 'http://%C3%28', 'http://%FF.example',
  'http://a\u200Cb.example', 'http://\u05D0\u05D1.example', 'http://a\u05D0.example', 'http://\u05D0a.example', 'http://1\u05D0.example',
  'http://\u0628\u200C\u0628.example', 'http://a\u200Db', 'http://xn--ls8h.la',
  'http://%E2%80%8B', 'http://\u00AD', 'http://a.b\u3002c', 'http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11',
  'http://\u2152.example', 'http://xn--.example', 'http://xn--zca.example', 'http://ß.example', 'http://Ⅻ.example',
  'http://a<b', 'http://a^b', 'http://a|b', 'http://a%20b', 'http://a%00b', 'http://[::1', 'http://a[b]',
  // IPv4 in all its forms
  'http://127.0.0.1', 'http://127.1', 'http://127.0.1', 'http://2130706433', 'http://0x7f.0.0.1',
  'http://0x7F000001', 'http://0177.0.0.1', 'http://017700000001', 'http://0x7f.1', 'http://1.2.3.4.',
  'http://1.2.3.4.5', 'http://256.0.0.1', 'http://1.2.3.256', 'http://1.2.65536', 'http://1.16777216',
  'http://4294967295', 'http://4294967296', 'http://0x', 'http://0x.0x.0', 'http://09.1', 'http://foo.09',
  'http://foo.0x', 'http://foo.1', 'http://1.foo', 'http://0xg.1', 'http://1..2', 'https://10.0.0.1:8443',
  // IPv6
  'http://[::1]', 'http://[::1]:8080', 'http://[0:0:0:0:0:0:0:1]', 'http://[2001:DB8::1]',
  'http://[2001:db8:0:0:1:0:0:1]', 'http://[2001:0:0:1:0:0:0:1]', 'http://[1:0:0:2:0:0:3:4]',
  'http://[::ffff:192.168.0.1]', 'http://[::127.0.0.1]', 'http://[1:2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6:7:8:9]',
  'http://[1::2::3]', 'http://[::]', 'http://[1::]', 'http://[:1]', 'http://[1:]', 'http://[::1.2.3]',
  'http://[::1.2.3.4.5]', 'http://[::01.2.3.4]', 'http://[::256.2.3.4]', 'http://[12345::]', 'http://[g::]',
  'http://[::1%25eth0]', 'http://[::1]x', 'socks5://[::1]:1080', 'socks5://[0:0::1]', 'socks5://[::1',
  // ports
  'http://h:65535', 'http://h:65536', 'http://h:0', 'http://h:', 'http://h:8x', 'http://h:+80', 'http://h:-1',
  'http://h:99999999999999999999', 'https://h:80', 'https://h:00443', 'socks5://h:1080', 'socks5://h:0',
  'socks5://h:', 'http://:80', 'http://h:80:90',
  // credentials
  'http://user:pass@h', 'http://user@h', 'http://user:@h', 'http://:pass@h', 'http://@h', 'http://a@b@h',
  'http://us er:pa ss@h', 'http://u%20r:p%3Ass@h', 'http://u:p:q@h', 'http://ü:ß@h', 'http://u;=[]^|:p/@h',
  'http://u"<>`{}:p@h', 'http://user:pass@', 'http://user@', 'socks5://user:pass@h', 'socks5://@h',
  'socks5://user@', "http://it's:o'k@h",
  // paths, queries, fragments
  'http://h/', 'http://h//', 'http://h/x', 'http://h/.', 'http://h/..', 'http://h/./', 'http://h/../',
  'http://h/%2e', 'http://h/%2E%2e', 'http://h/a/..', 'http://h/a/../', 'http://h?', 'http://h/?', 'http://h#',
  'http://h?a=b', "http://h?'\"<>", 'http://h#a b`', 'http://h/#', 'socks5://h', 'socks5://h/', 'socks5://h//',
  'socks5://h/.', 'socks5://h/x', 'socks5://h?', 'socks5://h#f', "socks5://h?'", 'http:///h', 'http:////h:1',
  'https:/h', 'socks5:///h', 'socks5://', 'http://', 'https://',
  // opaque hosts of socks5
  'socks5://Proxy.Example', 'socks5://bücher', 'socks5://127.1', 'socks5://0x7f.1', 'socks5://a%41',
  'socks5://%zz', 'socks5://a^b', 'socks5://a<b', 'socks5://a|b', 'socks5://a@b:1', 'socks5://a b',
  'socks5://a\u00A0b', 'socks5://a\u3000b', 'http://a\u3000b', 'http://a\u00A0b', 'https://a\u2028b',
];

const rows = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    return { input, ok: false };
  }
  return {
    input,
    ok: true,
    href: url.href,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
  };
});
process.stdout.write(JSON.stringify(rows, null, 1) + '\n');
