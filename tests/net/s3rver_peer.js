// Local S3 peer for the S3 tests: s3rver on a free port of 127.0.0.1 with the
// bucket "dralox-test" (account S3RVER / S3RVER), storing under the folder
// given as the first argument; the second argument is s3rver's package folder.
// Prints "PORT <n>" once it listens and serves until SIGTERM.
//
// s3rver 3.7.1 leaves the date line of a version 2 string to sign empty for
// header authentication; S3 uses the Date header there unless x-amz-date is
// sent. Its authentication module is loaded with that one line corrected, so
// that version 2 signatures are checked as S3 checks them.
//
// Every answer carries "Access-Control-Expose-Headers: ETag" after its other
// headers, as S3 does for a bucket whose CORS rules expose the ETag: a client
// must take the ETag from the header of that name, not from any line that
// mentions it.
'use strict';
const fs = require('fs');
const path = require('path');
const Module = require('module');

const [dataDir, pkgDir] = process.argv.slice(2);
const authPath = path.join(pkgDir, 'lib', 'middleware', 'authentication.js');
const original = fs.readFileSync(authPath, 'utf8');
const wrong = 'timestamp: undefined,';
if (!original.includes(wrong)) {
  console.error('s3rver authentication module is not the expected one');
  process.exit(2);
}
const fixed = original.replace(
  wrong,
  "timestamp: 'x-amz-date' in ctx.headers ? '' : ctx.get('Date'),",
);
const m = new Module(authPath, module);
m.filename = authPath;
m.paths = Module._nodeModulePaths(path.dirname(authPath));
m._compile(fixed, authPath);
m.loaded = true;
require.cache[authPath] = m;

const S3rver = require(pkgDir);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dataDir,
  configureBuckets: [{ name: 'dralox-test', configs: [] }],
});
// First in the chain, so that it sees every answer once s3rver has made it.
server.middleware.unshift(async (ctx, next) => {
  await next();
  ctx.set('Access-Control-Expose-Headers', 'ETag');
});
server.run().then(
  address => console.log('PORT ' + address.port),
  err => {
    console.error(err);
    process.exit(1);
  },
);
process.on('SIGTERM', () => server.close(() => process.exit(0)));
