// The pages' forms post their text body to the API and show the answer.
// form(id, body, url, out, done): done(text) gives the line to show.
function form(id, body, url, out, done) {
  const f = document.getElementById(id);
  f.addEventListener("submit", async event => {
    event.preventDefault();
    const show = document.getElementById(out);
    try {
      const res = await fetch(url, {method: "POST", body: body(f), credentials: "same-origin"});
      if (res.status === 401) {
        show.textContent = "Not allowed.";
      } else if (!res.ok) {
        show.textContent = "The server could not take this request.";
      } else {
        const line = done(await res.text());
        if (line !== undefined) show.textContent = line;
      }
    } catch (e) {
      show.textContent = "No answer from the server.";
    }
  });
}
