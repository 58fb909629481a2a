export function GET() {
  return { message: "Hello from the API" };
}

export function POST() {
  return new Response(JSON.stringify({ created: true }), {
    status: 201,
    headers: { "content-type": "application/json" },
  });
}
