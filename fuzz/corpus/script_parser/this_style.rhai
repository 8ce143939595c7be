fn on_response() {
    if this.status == 404 { this.status = 200; this.body = `{"fallback": true}`; }
    let data = parse_json(this.body ?? "{}");
    this.headers["x-keys"] = data.keys().len().to_string();
}
