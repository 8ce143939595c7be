fn on_request(req) {
    req.headers["x-debug"] = "1";
    req.headers.remove("cookie");
    if req.path.starts_with("/api") && req.query.page != () {
        req.query.page = parse_int(req.query.page) + 1;
    }
    req
}
