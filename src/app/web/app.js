// The interim page: shows the workflow's phase and progress from /api/state.
'use strict';
(function () {
  const token = new URLSearchParams(location.search).get('t') || '';
  const statusLine = document.getElementById('status');
  const bar = document.getElementById('progress');

  async function poll() {
    let busy = false;
    try {
      const answer = await fetch('/api/state', { headers: { 'X-Token': token }, cache: 'no-store' });
      if (answer.ok) {
        const state = await answer.json();
        statusLine.textContent = state.message || state.phase;
        bar.value = state.progress;
        busy = state.phase === 'scanning' || state.phase === 'restore' || state.phase === 'installing';
      }
    } catch (e) {
      // a failed poll is retried at the next one
    }
    setTimeout(poll, busy ? 500 : 2000);
  }
  poll();
})();
