// Makes jszip-recording.zip, a recording as JSZip writes it with its
// default platform (DOS): FAT host, and every non-ASCII name flagged UTF-8
// with a Unicode Path field in both headers.
//   npm install jszip@3.10.2 && node jszip-recording.js events.bin
// where events.bin is a data-event file of one record on one channel.
const JSZip = require('jszip');
const fs = require('fs');

const when = new Date(Date.UTC(2024, 0, 1));
const zip = new JSZip();
const add = (name, content) => zip.file(name, content, {date: when});
add('manifest.json', JSON.stringify({
  ManifestType: 'RecordingArchive',
  RecordingVersion: 2,
  DataEventPath: 'events.bin',
  RecordingMap: [{Device: 'PeerA', File: 'PeerA/a1.bin'}, {Device: 'PeerB', File: 'PeerB/Müller.txt'}],
}));
add('events.bin', fs.readFileSync(process.argv[2]));
zip.file('PeerA', null, {dir: true, date: when});
zip.file('PeerB', null, {dir: true, date: when});
add('PeerA/a1.bin', 'a1');
add('PeerB/Müller.txt', 'mueller');
zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE'})
    .then((bytes) => fs.writeFileSync(__dirname + '/jszip-recording.zip', bytes));
