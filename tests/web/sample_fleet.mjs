// Machines that enrol with a support server and report, speaking the agents'
// protocol as the application does, so that the panel has a fleet to show.
//   node sample_fleet.mjs URL KEY COUNT [PREFIX]   enrols COUNT machines with KEY
// or, as a module: enrolMachine(), reportFrom(), sampleReport().

const vendors = [
  ['Dell', 'OptiPlex 7090'], ['HP', 'EliteBook 840 G8'], ['Lenovo', 'ThinkPad T14'], ['Dell', 'Latitude 5420'],
  ['HP', 'ProDesk 400 G7'], ['Lenovo', 'ThinkCentre M70q'],
];

const deviceKinds = [
  { kind: 'net', type: 'כרטיס רשת', cls: 'Net', name: 'Intel(R) Ethernet Connection I219-LM', cur: '12.19.1.37', next: '12.19.2.45' },
  { kind: 'display', type: 'כרטיס מסך', cls: 'Display', name: 'Intel(R) UHD Graphics 630', cur: '27.20.100.8681', next: '31.0.101.2111' },
  { kind: 'audio', type: 'כרטיס קול', cls: 'MEDIA', name: 'Realtek High Definition Audio', cur: '6.0.9049.1', next: '6.0.9235.1' },
  { kind: 'chip', type: 'ערכת שבבים', cls: 'System', name: 'Intel(R) Management Engine Interface', cur: '2040.100.0.1029', next: '' },
  { kind: 'usb', type: 'USB', cls: 'USB', name: 'USB xHCI Compliant Host Controller', cur: '10.0.19041.1', next: '' },
  { kind: 'storage', type: 'אחסון', cls: 'SCSIAdapter', name: 'Standard NVM Express Controller', cur: '10.0.19041.1202', next: '' },
];

// A report of a machine whose seed decides its model, its drivers and their tags.
export function sampleReport(name, seed, event = 'agent') {
  const [manufacturer, model] = vendors[seed % vendors.length];
  const drivers = deviceKinds.map((d, i) => {
    const outdated = d.next && (seed + i) % 3 !== 0;
    const tag = !outdated ? 'ok' : (seed + i) % 5 === 0 ? 'critical' : (seed + i) % 4 === 0 ? 'security' : 'update';
    return {
      id: (outdated ? 'wu:' : 'dev:') + d.kind + '-' + seed, kind: d.kind, type: d.type, name: d.name, cls: d.cls,
      cur: d.cur, next: outdated ? d.next : '', source: outdated ? 'wu' : '', ref: outdated ? 'upd-' + d.kind : '',
      tag, note: '', status: '',
    };
  });
  const pending = drivers.filter((d) => d.tag !== 'ok');
  return {
    appVersion: '1.0.0',
    computer: { name, manufacturer, model, os: 'Windows 11 Pro', osVersion: '10.0.22631', user: 'user' + seed },
    lastScan: '2026-12-15 09:30:00',
    drivers,
    updates: pending.length,
    critical: pending.filter((d) => d.tag === 'critical').length,
    rebootRequired: seed % 7 === 0,
    wuError: seed % 11 === 0 ? 'Windows Update: 0x8024402C' : '',
    event,
  };
}

async function call(url, path, body, headers = {}) {
  const response = await fetch(url.replace(/\/$/, '') + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!answer.ok) throw new Error(`${path}: ${response.status} ${answer.error}`);
  return answer;
}

// Enrols a machine; returns the identity its later requests carry.
export async function enrolMachine(url, key, hostname, machineId) {
  const answer = await call(url, '/api/enroll.php', { enrollKey: key, hostname, machineId });
  return { machineId, token: answer.token };
}

export async function reportFrom(url, identity, report) {
  return call(url, '/api/report.php', report, { 'X-Machine-Id': identity.machineId, 'X-Machine-Token': identity.token });
}

export async function enrolFleet(url, key, count, prefix = 'PC') {
  const machines = [];
  for (let i = 1; i <= count; i++) {
    const hostname = `${prefix}-${String(i).padStart(3, '0')}`;
    const id = await enrolMachine(url, key, hostname, `${prefix.toLowerCase()}-${i}-${Math.random().toString(16).slice(2, 10)}`);
    await reportFrom(url, id, sampleReport(hostname, i));
    machines.push({ hostname, ...id });
  }
  return machines;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [url, key, count, prefix] = process.argv.slice(2);
  if (!url || !key || !count) {
    console.error('usage: sample_fleet.mjs URL KEY COUNT [PREFIX]');
    process.exit(2);
  }
  await enrolFleet(url, key, Number(count), prefix);
}
